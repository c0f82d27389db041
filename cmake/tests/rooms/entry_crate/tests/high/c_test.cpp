// A test drives the program through its entry.
#include <zorv/demo/lib.hpp>
