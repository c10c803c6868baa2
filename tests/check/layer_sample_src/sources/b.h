#pragma once
#include "sources/a.h"
