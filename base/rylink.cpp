#include "rylink.h"

// Deliberately touches nothing: see the class comment.
RyLink::~RyLink() = default;
