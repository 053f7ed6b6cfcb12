// The error values shared by the whole agent. Each is one process-wide object created
// before main runs, in this order; callers recognise them with Error::Is or ==.
#ifndef AGENTKIT_CONSTANTS_ERRORS_H_
#define AGENTKIT_CONSTANTS_ERRORS_H_

#include "agentkit/constants/error.h"

namespace agentkit::constants {

// Names the agent's recognisable failures as inline constants that code compares against instead
// of reading texts. Because they are inline, one object per name serves the whole program; a plain
// namespace-scope const would give every including source file its own copy, and an identity check
// across files would fail. They are built from a text alone, so none wraps another and a general
// value does not stand for a more specific one.
inline const Error ErrUnknownDataType = Error::New("unknown data type");
inline const Error ErrNotFound = Error::New("not found");
inline const Error ErrInvalidMessage = Error::New("invalid message");
inline const Error ErrAlreadyExists = Error::New("already exists");
inline const Error ErrWrongVersion = Error::New("wrong version");
inline const Error ErrNotSupported = Error::New("not supported");
inline const Error ErrNotConfigured = Error::New("not configured");
inline const Error ErrInvalidAddress = Error::New("invalid endpoint address");
inline const Error ErrInvalidValue = Error::New("invalid value");
inline const Error ErrTimedOut = Error::New("took too long");
// A configuration that is missing and one that is empty are separate values, so a caller that
// treats them alike has to test for both.
inline const Error ErrConfigNotFound = Error::New("configuration not found");
inline const Error ErrConfigEmpty = Error::New("empty configuration");
inline const Error ErrDeviceNotCreated = Error::New("device was not created first");
inline const Error ErrDeviceNotConnected = Error::New("device is not connected");
// Testing for ErrNotFound does not catch this value, although the texts overlap.
inline const Error ErrIdNotFound = Error::New("identifier/s not found");
inline const Error ErrPropDoesNotExist = Error::New("property does not exist");
inline const Error ErrPropDeleteNotAllowed = Error::New("property deletion is not allowed for this device");
inline const Error ErrCacheAlreadyInitialized = Error::New("cache was already initialized");
inline const Error ErrMissingId = Error::New("missing agent id");
inline const Error ErrMissingToken = Error::New("missing agent token");
inline const Error ErrMissingType = Error::New("missing agent type");
inline const Error ErrMissingGateway = Error::New("missing gateway address");
inline const Error ErrMissingCA = Error::New("missing CA certificate");
inline const Error ErrInvalidCertificates = Error::New("invalid certificate/s");
inline const Error ErrAppendingCertificate = Error::New("impossible to append the provided certificate");
inline const Error ErrMissingCommunicationStatus = Error::New("missing communication status");

}  // namespace agentkit::constants

#endif  // AGENTKIT_CONSTANTS_ERRORS_H_
