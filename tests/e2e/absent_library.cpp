// The library needs_absent_library links against; it is left where the loader never looks.
int orv_absent_library_function() { return 0; }
