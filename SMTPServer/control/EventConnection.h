// EventConnection - moved to SMTPServer/types/; this path stays for hosts that include it here.
#pragma once

#include "SMTPServer/types/EventConnection.h"
