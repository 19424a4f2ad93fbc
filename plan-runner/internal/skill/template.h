#pragma once

#include "plan/plan.h"

#include <string>
#include <vector>

namespace pelvane::skill
{

struct PlanInfo
{
    std::string Filename; // the entry name inside the plans directory
    plan::Plan Plan;
};

struct TemplateData
{
    std::string Binary;
    std::vector<PlanInfo> Plans;
};

// The whole SKILL.md text. Values are inserted as they are. Any thread.
std::string render (const TemplateData& data);

} // namespace pelvane::skill
