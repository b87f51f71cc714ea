// The HTTP/2 session's operations as the pool sees them. The engine installs them on every pool
// it uses, so that the pool itself stays free of any protocol.
#pragma once

#include "pool/pool.h"

namespace mv {

// The table over h2/session.h: is_session, idle_ms and the keepalive PING.
const PoolSessionOps* pool_sessions_h2();
// Installs pool_sessions_h2 on a pool that has no session table yet; null is accepted.
void pool_sessions_install(ConnectionPool* pool);

}  // namespace mv
