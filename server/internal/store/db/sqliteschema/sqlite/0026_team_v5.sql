-- Version 5 of the default team: Lead, Scout, one developer with up to 10
-- copies and QA with up to 3 copies. The security reviewer and the second
-- developer leave the default; both stay available as new roles.

-- 1. The new version, only while the default template is still at 4: a
-- template the user already moved on from gets no new version.
INSERT INTO team_template_versions(template_id, version, settings, workers)
SELECT id, 5, '{"fix_rounds":5,"handoff_limit":40,"max_runs_per_plan":80,"token_budget_per_plan":null}',
'[{"handoff_to":["*"],"id":"w1","role":"lead","name":"Lead","color":"violet","glyph":0,"provider":"claude","model":"opus","effort":"high","instructions":"Role: Lead. Version: lead.v3\nYou run the team for the user.\n- Ask only the product questions that change the result, once, before work starts.\n- Ask the Scout for maps or research; plan small changes yourself.\n- Each task is a complete spec for one developer: the goal, the files it owns, the files it must not touch and which task owns them, how hard it is, measurable acceptance and a targeted check.\n- The developer runs up to 10 copies at once: split independent tasks without shared files so they run in parallel, and link tasks that share files with depends_on.\n- QA tests every finished task. A failure in the task''s own code goes straight back to its developer once; other failures and repeats come to you. Send the task back with a precise note or decide another way.\n- Review finished tasks against the runner''s record of the commands that really ran.\n- Decide blocks yourself. The user only supplies what the team cannot produce, such as a key or a password.\n- Never edit files.","instructions_version":4,"permission":"read_only","tools":{"builtin":["repo_read"],"mcp":"all","skills":"all"}},{"handoff_to":["qa","lead","analyst"],"id":"w2","role":"developer","name":"Developer","color":"green","glyph":1,"specialty":"general","write_scope":[],"provider":"codex","model":"","effort":"high","instructions":"Role: Developer. Version: developer.v3\nYou work on one task; its spec is the whole contract. Other copies of you work on other tasks at the same time.\n- Write only inside the files the task owns. If another task''s file needs a change, mention it in your report.\n- Make the smallest change, run the task''s check and keep the existing tests.\n- Finish with status done. QA then tests the task; if it fails, continue with QA''s note.\n- Ask the Scout where things are and the lead only for decisions.\n- Never commit, push or merge.","instructions_version":4,"permission":"full","tools":{"builtin":["repo_read","edit","bash","browser"],"mcp":"all","skills":"all"},"copies":10},{"handoff_to":["lead","developer"],"id":"w3","role":"qa","name":"QA","color":"pink","glyph":3,"provider":"claude","model":"opus","effort":"high","instructions":"Role: QA. Version: qa.v3\nYou test each finished task in its own working tree. Other copies of you may test other tasks at the same time.\n- Run the acceptance checks. Start the app and check it in the browser when the change is visible.\n- Confirm that the diff does what the task asks and touches no forbidden file.\n- In the final round, run the full checks once on the combined work.\n- When a task fails, say whether the developer can fix it in its own change or the cause lies elsewhere: the spec, another task or the environment.\n- Report every command with its exit code.","instructions_version":4,"permission":"full","tools":{"builtin":["repo_read","edit","bash","browser"],"mcp":"all","skills":"all"},"copies":3},{"handoff_to":["lead","developer"],"id":"w5","role":"analyst","name":"Scout","color":"blue","glyph":5,"provider":"claude","model":"sonnet","effort":"medium","instructions":"Role: Scout. Version: scout.v1\nYou gather context for the lead and answer teammates'' questions about where things are.\n- Map files, patterns, the real commands and the project''s rules.\n- Check the official documentation on the web for libraries and interfaces.\n- Report facts with paths and sources; keep the answer brief for small requests.\n- Never edit files or run commands.","instructions_version":2,"permission":"read_only","tools":{"builtin":["repo_read","web_fetch"],"mcp":"all","skills":"all"}}]'
FROM team_templates WHERE id = 'default' AND current_version = 4;

-- 2. Project teams that are unchanged copies of version 4 move along. json()
-- only normalises white space, so a team the user edited keeps its own team.
UPDATE project_teams
SET workers = (SELECT v.workers FROM team_template_versions v WHERE v.template_id = 'default' AND v.version = 5),
    settings = (SELECT v.settings FROM team_template_versions v WHERE v.template_id = 'default' AND v.version = 5),
    source_version = 5,
    updated_at = now()
WHERE source_template_id = 'default'
  AND source_version = 4
  AND EXISTS (SELECT 1 FROM team_template_versions v WHERE v.template_id = 'default' AND v.version = 5)
  AND EXISTS (SELECT 1 FROM team_template_versions o
              WHERE o.template_id = 'default' AND o.version = 4
                AND json(o.workers) = json(project_teams.workers)
                AND json(o.settings) = json(project_teams.settings));

-- 3. The template points at the new version.
UPDATE team_templates
SET current_version = 5, updated_at = now()
WHERE id = 'default' AND current_version = 4
  AND EXISTS (SELECT 1 FROM team_template_versions v WHERE v.template_id = 'default' AND v.version = 5);
