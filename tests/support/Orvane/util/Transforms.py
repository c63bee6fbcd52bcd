"""4x4 homogeneous transforms held in numpy arrays."""
import numpy as np


def composeTransform(rotation, translation) -> np.ndarray:
    """The 4x4 transform with the given 3x3 rotation and 3-element translation."""
    rotation = np.asarray(rotation, dtype=np.float64)
    translation = np.asarray(translation, dtype=np.float64)
    if rotation.shape != (3, 3):
        raise ValueError(f"rotation must be 3x3, got shape {rotation.shape}")
    if translation.shape != (3,):
        raise ValueError(f"translation must have 3 elements, got shape {translation.shape}")
    transform = np.eye(4)
    transform[:3, :3] = rotation
    transform[:3, 3] = translation
    return transform


def concatenateTransforms(transforms) -> np.ndarray:
    """The transform that applies ``transforms`` in list order, the first element first:
    ``T[n-1] @ ... @ T[1] @ T[0]``. An empty list gives the identity."""
    result = np.eye(4)
    for transform in transforms:
        transform = np.asarray(transform, dtype=np.float64)
        if transform.shape != (4, 4):
            raise ValueError(f"transform must be 4x4, got shape {transform.shape}")
        result = transform @ result
    return result
