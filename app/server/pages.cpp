#include "app/server/pages.hpp"

#include <nlohmann/json.hpp>

namespace kerbcall::server_pages {

std::string index_page(int port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Entry {
    const char* name;
    const char* path;
  };
  static constexpr Entry kOverlays[] = {
      {"Betting board", "/overlay/board.html"},
      {"Result ticker", "/overlay/ticker.html"},
      {"Points leaderboard", "/overlay/leaderboard.html"},
  };
  std::string html =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>Kerbcall</title>\n"
      "<style>\n"
      "body { font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; font-size: 16px;"
      " line-height: 1.6; background: #0b0c0e; color: #e8e4da; padding: 40px; max-width: 680px;"
      " margin: 0 auto; }\n"
      "a { color: #69a7ff; }\n"
      "code { background: #191c21; padding: 2px 6px; border-radius: 3px; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>Kerbcall is running</h1>\n"
      "<p><a href=\"/control\">Open Race Control</a></p>\n"
      "<p>Add these as Browser Sources in OBS:</p>\n"
      "<ul>\n";
  for (const auto& entry : kOverlays) {
    html += "<li><a href=\"";
    html += entry.path;
    html += "\">";
    html += entry.name;
    html += "</a> \u2014 <code>";
    html += base;
    html += entry.path;
    html += "</code></li>\n";
  }
  html +=
      "</ul>\n"
      "</body>\n"
      "</html>\n";
  return html;
}

std::string script_string_literal(std::string_view text) {
  const std::string json =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size() + 16);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string control_page(std::string_view pin) {
  std::string html =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Kerbcall Race Control</title>\n"
      "<style>\n"
      "body { font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; background: #07111f;"
      " color: #fff; padding: 22px; max-width: 680px; margin: 0 auto; }\n"
      "button { font-size: 18px; font-weight: bold; color: #fff; padding: 14px 18px; margin: 6px;"
      " border: none; border-radius: 9px; background: #c8202f; }\n"
      "button.second { background: #163d70; }\n"
      "#status { background: #0d2039; padding: 14px; border-radius: 10px; white-space: pre-wrap;"
      " overflow-wrap: anywhere; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>Kerbcall Race Control</h1>\n"
      "<pre id=\"status\">Loading...</pre>\n"
      "<div>\n"
      "<button id=\"open\">Open Bets</button>\n"
      "<button id=\"close\">Close Bets</button>\n"
      "<button id=\"void\">Void Bets</button>\n"
      "</div>\n"
      "<div>\n"
      "<button class=\"second\" id=\"settle\">Manual Settle</button>\n"
      "</div>\n"
      "<div>\n"
      "<button class=\"second\" id=\"show_board\">Show Board</button>\n"
      "<button class=\"second\" id=\"hide_board\">Hide Board</button>\n"
      "<button class=\"second\" id=\"auto_board\">Board Auto</button>\n"
      "</div>\n"
      "<script>\n"
      "const PIN = ";
  html += script_string_literal(pin);
  html +=
      ";\n"
      "const statusBlock = document.getElementById(\"status\");\n"
      "async function refresh() {\n"
      "  try {\n"
      "    const response = await fetch(\"/api/state\", { cache: \"no-store\" });\n"
      "    const s = await response.json();\n"
      "    const live = s.live || {};\n"
      "    statusBlock.textContent = [\n"
      "      \"Track: \" + (s.track || \"-\"),\n"
      "      \"Session: \" + (s.session || \"-\"),\n"
      "      \"Position: P\" + (live.position || \"-\") + \"  Lap: \" + (live.lap || 0) +\n"
      "        \"  Incidents: \" + (live.incidents || 0) + \"x\",\n"
      "      \"Bets: \" + (s.state || \"-\") + \"  Players: \" + (s.bettors || 0),\n"
      "      s.last_recap || \"\",\n"
      "    ].join(\"\\n\");\n"
      "  } catch (e) {\n"
      "    // the next refresh tries again\n"
      "  }\n"
      "}\n"
      "async function send(command, words) {\n"
      "  try {\n"
      "    await fetch(\"/api/command\", {\n"
      "      method: \"POST\",\n"
      "      headers: { \"Content-Type\": \"application/json\" },\n"
      "      body: JSON.stringify({ command: command, args: { args: words }, pin: PIN }),\n"
      "    });\n"
      "  } catch (e) {\n"
      "    // the status block shows what happened\n"
      "  }\n"
      "  refresh();\n"
      "}\n"
      "for (const command of [\"open\", \"close\", \"void\", \"show_board\", \"hide_board\", "
      "\"auto_board\"]) {\n"
      "  document.getElementById(command).addEventListener(\"click\", () => send(command, []));\n"
      "}\n"
      "document.getElementById(\"settle\").addEventListener(\"click\", () => {\n"
      "  const answer = window.prompt(\"Final position, or dnf\");\n"
      "  if (answer) send(\"settle\", [answer]);\n"
      "});\n"
      "refresh();\n"
      "setInterval(refresh, 1500);\n"
      "</script>\n"
      "</body>\n"
      "</html>\n";
  return html;
}

}  // namespace kerbcall::server_pages
