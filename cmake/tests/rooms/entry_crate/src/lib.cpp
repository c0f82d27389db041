// The entry facade may include every room.
#include <zorv/demo/lib.hpp>
#include <zorv/demo/high/c.hpp>
