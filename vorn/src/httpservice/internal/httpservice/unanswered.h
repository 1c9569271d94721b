// The answer the framework sends on a handler's behalf when the handler
// returned without answering and can no longer answer, so the client does
// not wait for ever: 500 with a plain-text explanation.
#pragma once

#include <vorn/HttpResponse2.h>

namespace vorn {
namespace httpservice_detail {

void prepare_unanswered(HttpResponse2& rsp);

}  // namespace httpservice_detail
}  // namespace vorn
