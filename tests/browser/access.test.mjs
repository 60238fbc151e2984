// Entry and exit counts, the health line and the access token on the dashboard, in Debian's
// chromium against the real service watching the camera simulator (one person walking).
import assert from "node:assert/strict";
import {after, afterEach, before, test} from "node:test";

import {Bench} from "./service_harness.mjs";

const sceneArguments = [ "--people", "0", "--noise", "0", "--walk", "-2000,4000,2000,4000,1500" ];
const TOKEN = "browser-token-1";

function configFor({port, camera, webRoot}) {
    return {
        CONFIG : {RequestPort : port, WebRoot : webRoot, SensorCount : 1, ZoneCount : 1,
                  HumanDetect : true},
        SENSOR_001 : {Sensor : "Ceiling", IsEnabled : true, IsLive : true, IpAddress : camera,
                      FrameRate : 5, LocationY : 100, LocationZ : 2500, AngleX : 60},
        ZONE_001 : {Zone : "Desk", Enabled : true, X1 : -500, X2 : 500, Y1 : 3000, Y2 : 5000,
                    Z1 : 300, Z2 : 2500},
    };
}

const bench = new Bench();
const TEST_TIMEOUT = {timeout : 90000};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function eventually(check, what, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
        try {
            last = await check();
            if (last)
                return last;
        } catch (e) {
            last = e;
        }
        if (Date.now() > deadline)
            assert.fail(`${what} (last: ${last})`);
        await sleep(100);
    }
}

before(async () => { await bench.start({sceneArguments, configFor}); });
after(async () => { await bench.stop(); });
afterEach(async () => { await bench.closePages(); });

test("the zone table shows entries and exits, the top bar the health", TEST_TIMEOUT, async () => {
    const page = await bench.openPage("zones.html");
    const cells = await eventually(
        () => page.evaluate(() => {
            const row = document.querySelector('#zones tr[data-zone="Desk"]');
            return row && [ row.querySelector(".entries").textContent,
                            row.querySelector(".exits").textContent ];
        }),
        "the Desk row with counts");
    for (const cell of cells)
        assert.match(cell, /^\d+$/);
    await eventually(() => page.evaluate(() => document.getElementById("health").dataset.health ===
                                                "ok"),
                     "the health line says ok");
    assert.equal(await page.textContent("#health"), "Healthy (1 camera)");
    assert.deepEqual(page.scriptErrors, []);
});

test("a token kept for the tab opens the set-up page, and a new one is set", TEST_TIMEOUT,
     async () => {
         bench.resetConfig((doc) => { doc.CONFIG.AccessToken = TOKEN; });
         // The service hashes a token written by hand at once.
         await eventually(() => String(bench.service.config().CONFIG.AccessToken).startsWith(
                              "sha256:"),
                          "the token hashed in the file");
         const page = await bench.openPage("setup.html");
         await eventually(
             () => page.evaluate(() => [...document.querySelectorAll("#errors li")].some(
                                     (li) => li.textContent.includes("Access token required"))),
             "the refusal shown without a token");

         await page.fill('#token-form input[name="token"]', TOKEN);
         await Promise.all([ page.waitForEvent("load"), page.click('#token-form button') ]);
         assert.equal(await page.evaluate(() => sessionStorage.getItem("depthwatch.token")), TOKEN);
         assert.equal(await page.textContent("#token-state"), "A token is kept for this tab.");

         await page.fill('#token-change input[name="new-token"]', "second-token");
         await page.click('#token-change button');
         await eventually(async () => (await page.textContent("#token-message")) ===
                                      "The service now needs the new token.",
                          "the new token accepted");
         assert.equal(await page.evaluate(() => sessionStorage.getItem("depthwatch.token")),
                      "second-token");
         const stored = bench.service.config().CONFIG.AccessToken;
         assert.match(stored, /^sha256:[0-9a-f]+:[0-9a-f]{64}$/);
         const refused = await fetch(bench.service.url(`/config?get&token=${TOKEN}`));
         assert.equal(refused.status, 403);
         await refused.arrayBuffer();
         const accepted = await fetch(bench.service.url("/config?get&token=second-token"));
         assert.equal(accepted.status, 200);
         assert.equal((await accepted.text()).includes("AccessToken"), false);
         assert.deepEqual(page.scriptErrors, []);
         bench.resetConfig();
     });

test("the health line turns to failing when the camera stops", TEST_TIMEOUT, async () => {
    const page = await bench.openPage("index.html");
    await eventually(() => page.evaluate(() => document.getElementById("health").dataset.health ===
                                                "ok"),
                     "the health line says ok");
    bench.simulator.kill("SIGKILL");
    await eventually(() => page.evaluate(() => document.getElementById("health").dataset.health ===
                                                "failing"),
                     "the health line says failing", 20000);
    assert.equal(await page.textContent("#health"), "Cameras failing: Ceiling: stale");
});
