// The names every hostile case table is written in, declared once for the hostile test files
// (and only they include this header) instead of at the top of each.
#pragma once

#include "hostile/hostile_peers.h"
#include "support/alloc_check.h"
#include "support/script_server.h"

namespace mv {

using test::Ending;
using test::exactly;
using test::expect_ending;
using test::HostileOutcome;
using test::LiveBlocks;
using test::perform_hostile;
using test::RawH2Server;
using test::Script;
using test::ScriptServer;
using test::starting;
using test::timed_out;
using test::timed_out_waiting;
#ifndef _WIN32
using test::TlsPeer;
#endif

}  // namespace mv
