#include "binding/verbose_output.h"

#include <cstdio>
#include <cstring>

#include "binding/perform_result.h"
#include "http/header_list.h"

namespace mv::binding {

namespace {

enum class Shown { sent, received, event };

struct ShowCall {
  VerboseOutput* out;
  Shown kind;
  const uint8_t* head;  // sent: the head's text
  uint64_t head_len;
  int32_t status;  // received
  int32_t major;
  int32_t minor;
  const HeaderList* headers;
  const TraceEvent* event;  // event
};

SEXP sent_bytes(const uint8_t* head, uint64_t len) {
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(len)));
  if (len != 0) std::memcpy(RAW(bytes), head, static_cast<size_t>(len));
  UNPROTECT(1);
  return bytes;
}

SEXP status_line(const ShowCall* call) {
  char text[48];
  if (call->major == 2) {
    std::snprintf(text, sizeof text, "HTTP/2 %d", static_cast<int>(call->status));
  } else {
    std::snprintf(text, sizeof text, "HTTP/%d.%d %d", static_cast<int>(call->major),
                  static_cast<int>(call->minor), static_cast<int>(call->status));
  }
  return Rf_mkString(text);
}

SEXP event_lines(const TraceEvent* ev) {
  SEXP lines = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(lines, 0, Rf_mkChar(trace_event_name(ev->event)));
  SET_STRING_ELT(lines, 1, Rf_mkCharCE(ev->detail, CE_UTF8));
  char n_text[24];
  std::snprintf(n_text, sizeof n_text, "%llu", static_cast<unsigned long long>(ev->n));
  SET_STRING_ELT(lines, 2, Rf_mkChar(n_text));
  UNPROTECT(1);
  return lines;
}

// Runs under the guard: every R allocation of the display happens here. The R side is
// verbose_write(settings, secrets, kind, x, fields): x is the head's bytes for "sent", the status
// line for "received" (fields its header fields), the event's name, detail and n for "event".
SEXP eval_show(void* data) {
  const ShowCall* call = static_cast<const ShowCall*>(data);
  SEXP x = R_NilValue;
  SEXP fields = R_NilValue;
  const char* kind = "event";
  if (call->kind == Shown::sent) {
    kind = "sent";
    x = sent_bytes(call->head, call->head_len);
  } else if (call->kind == Shown::received) {
    kind = "received";
    x = status_line(call);
  } else {
    x = event_lines(call->event);
  }
  PROTECT(x);
  if (call->kind == Shown::received) fields = header_list_to_r(call->headers);
  PROTECT(fields);
  SEXP kind_value = PROTECT(Rf_mkString(kind));
  SEXP ns_name = PROTECT(Rf_mkString("morvel"));
  SEXP ns = PROTECT(R_FindNamespace(ns_name));
  SEXP expr = PROTECT(Rf_lang6(Rf_install("verbose_write"), call->out->settings,
                               call->out->secrets, kind_value, x, fields));
  Rf_eval(expr, ns);
  UNPROTECT(6);
  return R_NilValue;
}

void show(ShowCall* call) {
  if (call->out->guard.unwound) return;
  guarded_r_call(&call->out->guard, eval_show, call);
}

void on_sent(void* data, const uint8_t* head, uint64_t len) {
  ShowCall call{};
  call.out = static_cast<VerboseOutput*>(data);
  call.kind = Shown::sent;
  call.head = head;
  call.head_len = len;
  show(&call);
}

void on_received(void* data, int32_t status, int32_t major, int32_t minor,
                 const HeaderList* headers) {
  ShowCall call{};
  call.out = static_cast<VerboseOutput*>(data);
  call.kind = Shown::received;
  call.status = status;
  call.major = major;
  call.minor = minor;
  call.headers = headers;
  show(&call);
}

void on_event(void* data, const TraceEvent* event) {
  ShowCall call{};
  call.out = static_cast<VerboseOutput*>(data);
  call.kind = Shown::event;
  call.event = event;
  show(&call);
}

}  // namespace

void verbose_output_open(VerboseOutput* out, SEXP settings, SEXP secrets, SEXP token,
                         RequestOptions* opts) {
  out->settings = settings;
  out->secrets = secrets;
  guard_init(&out->guard, token);
  out->heads.sent = on_sent;
  out->heads.received = on_received;
  out->heads.data = out;
  opts->heads = &out->heads;
}

void verbose_output_attach(VerboseOutput* out, TraceLog* log) {
  if (out == nullptr || out->settings == nullptr || log == nullptr) return;
  trace_observe(log, on_event, out);
}

const TraceLog* verbose_result_trace(const VerboseOutput* out, const TraceLog* log) {
  return out->own_trace ? nullptr : log;
}

}  // namespace mv::binding
