// The tests' fake gateway: the gateway simulator's server (tools/gatewaysim), a gRPC server on
// 127.0.0.1 implementing gateway.Gateway that records every call, Ack and decoded payload
// and lets a test drive the command streams. See tools/gatewaysim/gateway_server.h.
#ifndef TESTS_SUPPORT_FAKE_GATEWAY_H_
#define TESTS_SUPPORT_FAKE_GATEWAY_H_

#include "tools/gatewaysim/gateway_server.h"
#include "tools/gatewaysim/recorded.h"

namespace tests::support {

using FakeGateway = tools::gatewaysim::GatewayServer;
using tools::gatewaysim::RecordedActionResponse;
using tools::gatewaysim::RecordedCall;
using tools::gatewaysim::RecordedDelta;
using tools::gatewaysim::RecordedTrigger;

using tools::gatewaysim::kReceiveCommand;
using tools::gatewaysim::kSendActionResponse;
using tools::gatewaysim::kSendAsyncCommandRequest;
using tools::gatewaysim::kSendEventTrigger;
using tools::gatewaysim::kSendSyncCommandRequest;
using tools::gatewaysim::kSendValueUpdate;

}  // namespace tests::support

#endif  // TESTS_SUPPORT_FAKE_GATEWAY_H_
