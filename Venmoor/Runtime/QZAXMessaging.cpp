#include "Venmoor/Runtime/QZAXMessaging.hpp"
