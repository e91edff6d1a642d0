import "./style.css";
import { api } from "./api.js";

const version = __KYV_VERSION__;

function render(root, health) {
  root.replaceChildren();
  const title = document.createElement("h1");
  title.textContent = "kyv";
  const ver = document.createElement("p");
  ver.className = "version";
  ver.dataset.testid = "version";
  ver.textContent = `version ${version}`;
  const status = document.createElement("p");
  status.className = health.ok ? "health ok" : "health down";
  status.dataset.testid = "health";
  status.textContent = health.ok ? "daemon healthy" : `daemon unhealthy (HTTP ${health.status})`;
  const body = document.createElement("pre");
  body.dataset.testid = "health-body";
  body.textContent = JSON.stringify(health.body, null, 2);
  const toggle = document.createElement("button");
  toggle.type = "button";
  toggle.textContent = "Switch theme";
  toggle.addEventListener("click", async () => {
    const { switchTheme } = await import("./theme-switch.js");
    switchTheme();
  });
  root.append(title, ver, status, body, toggle);
}

async function start() {
  const root = document.getElementById("app");
  try {
    render(root, await api.health());
  } catch (e) {
    render(root, { ok: false, status: 0, body: String(e) });
  }
}

start();
