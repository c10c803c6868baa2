// The platform layer may use the system's headers.
#include <unistd.h>
