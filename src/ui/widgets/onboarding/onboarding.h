#pragma once

// The readiness page and the first-run pages, as the page stack takes them.
#include "ui/widgets/onboarding/api_key_view.h"
#include "ui/widgets/onboarding/setup_view.h"
#include "ui/widgets/onboarding/template_picker_view.h"
#include "ui/widgets/onboarding/welcome_view.h"
