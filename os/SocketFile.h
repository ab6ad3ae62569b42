// SocketFile - the file of a listening UNIX domain socket: made ready, given its mode and owner,
// and removed.
#pragma once

#include <sys/types.h>

#include <string>

#include "SMTPServer/types/ListenSettings.h"

namespace smtp::os {

// Makes path free for a new socket: nothing there, or a stale socket file that no server
// answers on any more (removed). Throws SMTPError for any other file, or a socket in use.
void ClearStaleSocket(const std::string& path);

// Gives the bound socket's file the mode and owner of address (where set); throws SMTPError
// naming what failed. Returns the file's inode, to know it again at RemoveSocketFile.
ino_t ClaimSocketFile(const UnixListenAddress& address);

// Removes path when it is still the socket file of that inode (nobody replaced it since).
void RemoveSocketFile(const std::string& path, ino_t inode);

}  // namespace smtp::os
