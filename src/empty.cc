// Intentionally empty: lets a subsystem library exist before it has sources.
