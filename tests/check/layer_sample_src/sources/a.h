#pragma once
#include "sources/b.h"
