#include "server.h"

namespace kvd {

Server server;

}  // namespace kvd
