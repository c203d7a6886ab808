#include "state/app_state.hpp"
