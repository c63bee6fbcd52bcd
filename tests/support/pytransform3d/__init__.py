"""Stand-in for the rigid-transform library (only the pose conversions the scenario suite uses)."""
