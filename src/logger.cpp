#include "logger.hpp"
