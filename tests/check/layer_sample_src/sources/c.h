#pragma once
#include "core/ok.h"
