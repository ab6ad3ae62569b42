// DialogWindow - moved to SMTPServer/connection/, beside the platform that makes it; this path
// stays for hosts that include it here.
#pragma once

#include "SMTPServer/connection/DialogWindow.h"
