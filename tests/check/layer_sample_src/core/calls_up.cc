#include "agent/agent.h"
#include "core/ok.h"
