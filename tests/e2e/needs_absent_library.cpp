// A program the loader cannot start: it needs a library that is nowhere on the search path.
int orv_absent_library_function();

int main() { return orv_absent_library_function(); }
