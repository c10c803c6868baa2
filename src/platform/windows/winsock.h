// Winsock set-up shared by the socket code.
#pragma once

#include <string>

namespace tallywick::win {

// Starts Winsock once for the process; later calls do nothing.
void EnsureWinsock();

// The text of a Winsock error code.
std::string SocketErrorText(int code);

}  // namespace tallywick::win
