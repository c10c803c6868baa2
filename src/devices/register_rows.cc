// Compiled into every program that links the library (not into the library
// itself, where the linker would drop it as unused): registers the built-in
// connection types before main runs.
#include "devices/rows.h"

namespace tallywick {
namespace {

[[maybe_unused]] const bool kRegistered = (registerBuiltInConnectionTypes(), true);

}  // namespace
}  // namespace tallywick
