#include "routes.hpp"
