#include "engine/pool_sessions.h"

#include "h2/session.h"

namespace mv {

namespace {

bool h2_ops_is_session(const ByteStream* conn) { return h2_is_session(conn); }
int32_t h2_ops_idle_ms(ByteStream* conn) { return h2_idle_ms(conn); }
bool h2_ops_ping(ByteStream* conn, Deadline deadline) { return h2_ping(conn, deadline); }
bool h2_ops_can_carry_another(ByteStream* conn) { return h2_can_carry_another(conn); }

const PoolSessionOps kH2SessionOps = {h2_ops_is_session, h2_ops_idle_ms, h2_ops_ping,
                                      h2_ops_can_carry_another};

}  // namespace

const PoolSessionOps* pool_sessions_h2() { return &kH2SessionOps; }

void pool_sessions_install(ConnectionPool* pool) {
  if (pool != nullptr && pool->session_ops == nullptr) pool->session_ops = &kH2SessionOps;
}

}  // namespace mv
