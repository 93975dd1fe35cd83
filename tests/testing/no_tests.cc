// Links a test executable whose subsystem has no tests yet.
