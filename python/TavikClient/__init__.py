"""Client library for the controller of a robot arm that carries a TMS coil."""
