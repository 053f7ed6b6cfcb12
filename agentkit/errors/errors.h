// The error values shared by the modules of the agent. Each is one process-wide object created
// before main runs; callers recognise them with Error::Is or ==.
#ifndef AGENTKIT_ERRORS_ERRORS_H_
#define AGENTKIT_ERRORS_ERRORS_H_

#include "agentkit/errors/error.h"

namespace agentkit {

inline const Error ErrNotFound = Error::New("not found");
inline const Error ErrTimedOut = Error::New("took too long");
inline const Error ErrConfigNotFound = Error::New("configuration not found");
inline const Error ErrConfigEmpty = Error::New("empty configuration");
inline const Error ErrIdNotFound = Error::New("identifier/s not found");
inline const Error ErrPropDoesNotExist = Error::New("property does not exist");
inline const Error ErrCacheAlreadyInitialized = Error::New("cache was already initialized");
inline const Error ErrMissingId = Error::New("missing agent id");
inline const Error ErrMissingToken = Error::New("missing agent token");
inline const Error ErrMissingType = Error::New("missing agent type");
inline const Error ErrMissingGateway = Error::New("missing gateway address");

}  // namespace agentkit

#endif  // AGENTKIT_ERRORS_ERRORS_H_
