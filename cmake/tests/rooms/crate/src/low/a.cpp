#include <zorv/demo/high/b.hpp>
