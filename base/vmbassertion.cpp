/*
 * Defines the hook, constant-initialised to null before any dynamic initialiser runs.
 */
#include "vmbassertion.h"

VEXARY_API vmb_assertion_function vmb_assertion_handler = nullptr;
