/*
 * Holds the console's style sheet, script and icon as constants and looks them up by request path.
 * A hit gives an Asset whose content type and body point into these constants, so nothing is read
 * from disk while serving. The console's router lists the same paths, and its asset handler copies
 * the views into a response or answers 404. The script looks for an element with the id select-all
 * and does nothing on a page without one; where it finds one, it reveals it and makes it tick or
 * clear every checkbox named row.
 */
#include "admin/console/assets.hpp"

namespace tavrin::admin {

namespace {

// The pages' security policy allows styles from the console's own origin alone, so a style
// attribute or an inline style block in a page would have no effect: rules belong here. The fonts
// are system fonts for the same reason, as the policy lets none be loaded. The chart's two fill
// colours are repeated as the legend's swatches (.bar-done and .sw-done are both #6aa884), so
// change them in pairs or the legend stops matching the bars.
constexpr std::string_view kStyleSheet = R"css(
:root { --ink: #1d2733; --muted: #5b6776; --line: #d8dee6; --bg: #f4f6f9; --card: #fff;
  --accent: #1f5fa8; --ok: #2e7d4f; --bad: #b3261e; --warn: #a66300; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--ink);
  background: var(--bg); }
header.top { display: flex; align-items: center; gap: 18px; padding: 10px 20px; background: #17324f; color: #fff; }
header.top a { color: #dce7f3; text-decoration: none; padding: 4px 8px; border-radius: 4px; }
header.top a[aria-current="page"], header.top a:hover { background: #2b4d73; color: #fff; }
.brand { font-weight: 600; display: flex; align-items: center; gap: 6px; }
nav.main { display: flex; gap: 4px; flex: 1; }
.search-box input { padding: 5px 8px; border-radius: 4px; border: 1px solid #456; width: 220px; }
.who { color: #c9d6e4; }
.role { font-size: 12px; border: 1px solid #6d87a3; border-radius: 10px; padding: 1px 7px; margin-left: 4px; }
header.top button { background: transparent; color: #fff; border: 1px solid #6d87a3; border-radius: 4px;
  padding: 4px 10px; cursor: pointer; }
main { padding: 18px 20px 40px; max-width: 1280px; }
h1 { font-size: 20px; margin: 4px 0 14px; }
h2 { font-size: 16px; margin: 22px 0 8px; }
section.card, form.card { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 14px 16px;
  margin-bottom: 16px; }
table { border-collapse: collapse; width: 100%; background: var(--card); }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-weight: 600; color: var(--muted); font-size: 12px; text-transform: uppercase; letter-spacing: .03em; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.error-text { font-family: ui-monospace, Menlo, Consolas, monospace; font-size: 12px; white-space: pre-wrap;
  word-break: break-word; color: var(--bad); max-width: 520px; }
.state { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; border: 1px solid var(--line); }
.state-done { color: var(--ok); border-color: var(--ok); }
.state-failed { color: var(--bad); border-color: var(--bad); }
.state-stuck { color: var(--warn); border-color: var(--warn); }
.state-claimed, .state-waiting { color: var(--accent); border-color: var(--accent); }
.bad { color: var(--bad); font-weight: 600; }
.warn { color: var(--warn); font-weight: 600; }
.muted { color: var(--muted); }
dl.fields { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 0; }
dl.fields dt { color: var(--muted); font-family: ui-monospace, Menlo, Consolas, monospace; font-size: 12px; }
dl.fields dd { margin: 0; word-break: break-word; white-space: pre-wrap; }
form.filter { display: flex; flex-wrap: wrap; gap: 10px; align-items: end; }
form.filter label, form.signin label { display: flex; flex-direction: column; font-size: 12px; color: var(--muted); gap: 3px; }
input, select { font: inherit; padding: 5px 7px; border: 1px solid #b9c3cf; border-radius: 4px; }
button { font: inherit; padding: 6px 14px; border-radius: 4px; border: 1px solid var(--accent); background: var(--accent);
  color: #fff; cursor: pointer; }
button.secondary { background: #fff; color: var(--accent); }
button.danger { background: var(--bad); border-color: var(--bad); }
nav.pager { display: flex; gap: 12px; margin-top: 10px; }
.notice { padding: 10px 14px; border-radius: 6px; border: 1px solid var(--line); background: #fff; margin-bottom: 14px; }
.notice.ok { border-color: var(--ok); color: var(--ok); }
.notice.bad, p.form-error { border-color: var(--bad); color: var(--bad); }
form.signin { max-width: 340px; margin: 60px auto; display: flex; flex-direction: column; gap: 12px; }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(300px, 1fr)); gap: 16px; }
svg.chart { width: 100%; height: auto; background: var(--card); }
svg.chart .bar-done { fill: #6aa884; }
svg.chart .bar-failed { fill: #d0665f; }
svg.chart .axis { stroke: var(--line); }
svg.chart text { fill: var(--muted); font-size: 10px; }
.legend span { margin-right: 14px; font-size: 12px; color: var(--muted); }
.legend .sw { display: inline-block; width: 10px; height: 10px; margin-right: 4px; vertical-align: -1px; }
.legend .sw-done { background: #6aa884; } .legend .sw-failed { background: #d0665f; }
)css";

// Progressive help only: every page works without it.
constexpr std::string_view kScript = R"js(
document.addEventListener('DOMContentLoaded', function () {
  var all = document.getElementById('select-all');
  if (!all) return;
  all.hidden = false;
  all.addEventListener('change', function () {
    document.querySelectorAll('input[name="row"][type="checkbox"]').forEach(function (box) {
      box.checked = all.checked;
    });
  });
});
)js";

// The three literals are joined into one text by the compiler. The second ends in a space inside
// its quotes, which keeps stroke-linecap and stroke-linejoin apart as two attributes. The line
// runs from x 7 to 7+5+2+4+2+5 = 25, which leaves 7 units free on both sides of the 32 unit box.
// The background is the style sheet's accent colour, written out because the icon cannot see the
// sheet's variables.
constexpr std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" rx="6" fill="#1f5fa8"/>)svg"
    R"svg(<path d="M7 16h5l2-6 4 12 2-6h5" fill="none" stroke="#fff" stroke-width="2.5" stroke-linecap="round" )svg"
    R"svg(stroke-linejoin="round"/></svg>)svg";

}  // namespace

// The match is exact. The views stay valid for the life of the program, since they refer to
// constants and not to the path passed in. A new asset needs a line here and its path in
// ConsoleApp::router, which otherwise sends the request to the page for unknown paths.
std::optional<Asset> findAsset(std::string_view path) {
    // The type has to be right: the responses carry nosniff, and with it browsers refuse a style
    // sheet or script served under another type.
    if (path == "/static/console.css") return Asset{"text/css; charset=utf-8", kStyleSheet};
    if (path == "/static/console.js") return Asset{"text/javascript; charset=utf-8", kScript};
    if (path == "/static/icon.svg") return Asset{"image/svg+xml", kIcon};
    return std::nullopt;
}

}  // namespace tavrin::admin
