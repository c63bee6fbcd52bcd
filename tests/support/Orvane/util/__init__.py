"""Stand-in for the host application's utility package (only what the scenario suite uses)."""
