// The whole COM-like layer in one include.
#pragma once

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ComBase.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Dispatch.h"
#include "platform/com/ObjectSafety.h"
#include "platform/com/OleIids.h"
#include "platform/com/Site.h"
