#include "upstream.hpp"
