#pragma once
#include "sources/c.h"
