// A file of the wrong kind: the check must refuse it.
#include <string>
#  include <sys/stat.h>
