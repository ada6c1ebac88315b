#include "startup.hpp"
