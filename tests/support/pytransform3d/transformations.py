"""Conversions between position-quaternion vectors and 4x4 transforms.

A position-quaternion vector is (x, y, z, qw, qx, qy, qz): the quaternion is scalar first.
"""
import numpy as np


def transform_from_pq(pq) -> np.ndarray:
    """4x4 transform from (x, y, z, qw, qx, qy, qz); the quaternion is normalised first."""
    pq = np.asarray(pq, dtype=np.float64)
    if pq.shape != (7,):
        raise ValueError(f"expected 7 values (x, y, z, qw, qx, qy, qz), got shape {pq.shape}")
    norm = np.linalg.norm(pq[3:])
    if not np.isfinite(norm) or norm == 0.0:
        raise ValueError("quaternion must be finite and non-zero")
    w, x, y, z = pq[3:] / norm
    transform = np.eye(4)
    transform[:3, :3] = (
        (1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)),
        (2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)),
        (2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)),
    )
    transform[:3, 3] = pq[:3]
    return transform


def pq_from_transform(A) -> np.ndarray:
    """(x, y, z, qw, qx, qy, qz) of a 4x4 transform: a unit quaternion with qw >= 0."""
    A = np.asarray(A, dtype=np.float64)
    if A.shape != (4, 4):
        raise ValueError(f"expected a 4x4 transform, got shape {A.shape}")
    return np.concatenate([A[:3, 3], _quaternionFromMatrix(A[:3, :3])])


def _quaternionFromMatrix(R):
    # Branch on the largest of the trace and the diagonal so that the divisor stays large:
    # the plain trace formula loses all precision for rotations near 180 degrees.
    trace = np.trace(R)
    diagonal = np.diag(R)
    largest = int(np.argmax(diagonal))
    if trace > diagonal[largest]:
        s = 2.0 * np.sqrt(1.0 + trace)
        q = np.array((0.25 * s, (R[2, 1] - R[1, 2]) / s, (R[0, 2] - R[2, 0]) / s, (R[1, 0] - R[0, 1]) / s))
    elif largest == 0:
        s = 2.0 * np.sqrt(1.0 + R[0, 0] - R[1, 1] - R[2, 2])
        q = np.array(((R[2, 1] - R[1, 2]) / s, 0.25 * s, (R[0, 1] + R[1, 0]) / s, (R[0, 2] + R[2, 0]) / s))
    elif largest == 1:
        s = 2.0 * np.sqrt(1.0 + R[1, 1] - R[0, 0] - R[2, 2])
        q = np.array(((R[0, 2] - R[2, 0]) / s, (R[0, 1] + R[1, 0]) / s, 0.25 * s, (R[1, 2] + R[2, 1]) / s))
    else:
        s = 2.0 * np.sqrt(1.0 + R[2, 2] - R[0, 0] - R[1, 1])
        q = np.array(((R[1, 0] - R[0, 1]) / s, (R[0, 2] + R[2, 0]) / s, (R[1, 2] + R[2, 1]) / s, 0.25 * s))
    q /= np.linalg.norm(q)
    return -q if q[0] < 0 else q
