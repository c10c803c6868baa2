// The second step of actions that cannot be undone (unpairing, deleting a
// connection or a mapping). The action's form asks in the page's script,
// naming what will go; a browser without script posts without the answer
// and gets a page that asks, with a second button that posts it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "setup_page/html/page.h"
#include "setup_page/html/pieces.h"

namespace httplib {
struct Response;
}

namespace tallywick {

struct Form;

struct ConfirmStep {
  std::string Question;           // "Unpair Press 4?"
  std::vector<std::string> Goes;  // what goes, a sentence each
  Url Action;                     // where the action posts
  std::vector<HiddenField> Hidden;
  std::string Button;  // the action's button text
  Url Back;            // where keeping things as they are leads
};

// The question with what goes, as the script asks it.
std::string confirmText(const ConfirmStep& step);

// The action's form with its one button.
void confirmButton(Html& h, const ConfirmStep& step, const std::string& csrf, std::string_view aria_label = {});

// The page's main area that asks without script.
void drawConfirm(Html& h, const ConfirmStep& step, const std::string& csrf);

// A post that carries the answer: the "confirmed" field set to "1".
bool confirmedPost(const Form& form);

// Answers an action's post that came without the answer: the page that
// asks, drawn under the page tab of d.
void askFirst(httplib::Response& res, pageData d, const ConfirmStep& step);

}  // namespace tallywick
