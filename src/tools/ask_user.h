// ask_user: the model puts one to four multiple-choice questions to the user in the middle of a
// turn and continues with the answers.
//
// The tool never talks to a user itself: it validates the questions, expands a PPT template
// catalog into a picture gallery, hands the questions to the ask-user callback the front end
// installed in the registry, and turns the answers into a result for the model, with the pictures
// of chosen image options attached. Without a callback, or in a run that nobody watches, it tells
// the model to proceed on its own judgement. The answer formatting also serves the resume of a run
// whose answer arrived later and the app server's durable ask-user waits.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/conversation_records.h"
#include "tools/typed_result.h"

namespace quelt::tools {

class Registry;

// A context marked unattended.
Context WithAskUserUnattended(const Context& ctx);
// True only when a true flag is stored.
bool IsAskUserUnattended(const Context& ctx);

// Registers ask_user (read-only, typed) in the core module "agent".
void RegisterAskUser(Registry& registry);

// The answers keyed by question text, as the ask-user callback gives them.
using AskUserAnswers = std::map<std::string, std::string>;

// The answer text plus the pictures of the chosen image options. On cancellation while images
// are fetched: the result built so far and the context's error.
TypedResult AskUserAnswerResult(const Context& ctx,
                                const std::vector<protocol::AskUserQuestion>& questions,
                                const AskUserAnswers& answers);
// The answer text alone.
std::string FormatAskUserAnswers(const std::vector<protocol::AskUserQuestion>& questions,
                                 const AskUserAnswers& answers);

// --- Fetching the pictures of chosen image options ----------------------------------------------
// The remote image reader gives a Result whose content parts carry the image for the model. The
// process has one: `readRemoteImageResult`, over the process's image network, unless a test
// installs its own. A fetch that fails is reported as not attached and the selection still
// stands.
using RemoteImageReader =
    std::function<quelt::Result<Result>(const Context& ctx, std::string_view image_url)>;
// readRemoteImage as a tool Result: one image part.
quelt::Result<Result> readRemoteImageResult(const Context& ctx, std::string_view image_url);
// Installs the reader (an empty function restores the default); gives the one it replaced.
RemoteImageReader SetRemoteImageReader(RemoteImageReader reader);
// The installed reader.
RemoteImageReader CurrentRemoteImageReader();

// --- Internals, exposed for the tests ------------------------------------------------------------
// The tool's parameter schema, built once.
const json::RawMessage& askUserSchema();
// Checks the whole list; the first failure.
Error validateAskUserQuestions(const std::vector<protocol::AskUserQuestion>& questions);
// Checks one question, numbered from 1 by its place in the whole list.
Error validateAskUserQuestion(size_t number, const protocol::AskUserQuestion& question);
// True when an option of the question has an image.
bool askUserHasImages(const protocol::AskUserQuestion& question);

}  // namespace quelt::tools
