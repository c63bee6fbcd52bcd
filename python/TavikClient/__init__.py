"""Client library for the controller of a robot arm that carries a TMS coil."""
from .TavikClient import TavikClient  # noqa: F401  (the package's attribute is the class)
