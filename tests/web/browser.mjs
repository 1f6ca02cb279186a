// What the browser tests share: their settings from the environment, and
// Debian's Chromium or Firefox ESR launched headless through web/'s pinned
// puppeteer-core.
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

export function required(name) {
    const value = process.env[name];
    if (!value) {
        throw new Error(`${name} is not set: run the tests with ctest (preset wasm)`);
    }
    return value;
}

export const browserName = required("TAGCASE_BROWSER");
export const chromium = browserName === "chromium";
const sourceDir = required("TAGCASE_SOURCE_DIR");
const webModules = createRequire(join(sourceDir, "web", "package.json"));
const { default: puppeteer } = await import(pathToFileURL(webModules.resolve("puppeteer-core")).href);

// `options` adds to puppeteer's launch options (a profile folder, Firefox
// preferences).
export function launchBrowser(options) {
    const launch = { headless: true, args: [], protocolTimeout: 600_000, ...options };
    if (chromium) {
        launch.executablePath = "/usr/bin/chromium";
        // As root in a container, without the background services that would
        // try to reach the network.
        launch.args.push("--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--no-first-run", "--disable-sync", "--disable-quic");
    } else {
        launch.browser = "firefox";
        launch.executablePath = "/usr/bin/firefox-esr";
    }
    return puppeteer.launch(launch);
}
