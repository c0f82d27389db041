// The highest room still may not reach up to the entry.
#include <zorv/demo/lib.hpp>
