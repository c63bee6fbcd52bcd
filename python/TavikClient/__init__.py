"""Client library for the controller of a robot arm that carries a TMS coil."""
from .TavikClient import TavikClient as TavikClient  # the package's attribute is the class
