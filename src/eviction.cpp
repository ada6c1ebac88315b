#include "eviction.hpp"
