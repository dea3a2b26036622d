#include "async/doorbell.hpp"
