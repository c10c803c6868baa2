/*
 * Builds both halves of an irreversible action's confirmation from one ConfirmStep. confirmButton
 * gives the action's form the joined question text for the page script to ask. drawConfirm draws
 * the page that asks without script, and its button adds the answer field. confirmedPost tells an
 * answered post from one that still needs asking.
 */
#include "setup_page/html/confirm.h"

#include "setup_page/server/form.h"

namespace tallywick {

std::string confirmText(const ConfirmStep& step) {
  // Example: "Unpair Press 4?" with two Goes lines gives the question, a blank line, the first
  // line, a blank line, then the second.
  std::string text = step.Question;
  for (const std::string& line : step.Goes) text += "\n\n" + line;
  return text;
}

void confirmButton(Html& h, const ConfirmStep& step, const std::string& csrf, std::string_view aria_label) {
  postButton(h, step.Action, csrf, step.Hidden, step.Button, aria_label, confirmText(step));
}

void drawConfirm(Html& h, const ConfirmStep& step, const std::string& csrf) {
  h.Open("section", {Attr("class", "confirm"), Attr("aria-label", "Confirm")});
  h.Elem("h1", step.Question);
  h.Open("ul");
  for (const std::string& line : step.Goes) h.Elem("li", line);
  h.Close("ul");
  h.Open("div", {Attr("class", "actions")});
  std::vector<HiddenField> fields = step.Hidden;
  // Works on a copy so the step's own Hidden list stays without the answer; only this page's
  // button posts confirmed=1.
  fields.push_back({"confirmed", "1"});
  postButton(h, step.Action, csrf, fields, step.Button);
  h.Elem("a", {Attr("class", "button"), Attr("href", step.Back)}, "Keep it");
  h.Close("div").Close("section");
}

bool confirmedPost(const Form& form) { return form.PostValue("confirmed") == "1"; }

void askFirst(httplib::Response& res, pageData d, const ConfirmStep& step) {
  // step is captured by reference, which holds because render draws the page before it returns.
  render(res, 200, std::move(d), [&step](Html& h, const pageData& pd) { drawConfirm(h, step, pd.CSRF); });
}

}  // namespace tallywick
