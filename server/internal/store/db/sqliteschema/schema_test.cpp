// Behaviour the schema itself carries: named constraints, checks, cascades,
// triggers and seed rows, one table of cases per area of the schema, each
// case in its own transaction that is rolled back.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/store/db/sqliteschema/migrate.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/db/sqliteschema/testdb.h"

namespace morvalix::store::db::sqliteschema {
namespace {

using testing::open_pool;
using testing::TempDir;

// One background context is passed to every database call here, so no call in these tests carries
// a deadline or cancellation of its own.
const Context kCtx = Context::Background();
// Returned from the write callback so that the pool abandons the transaction. It is a distinct
// sentinel so that run can tell this planned rollback from a real failure inside Write.
inline constexpr Sentinel ErrRollback{"roll back"};

// One step sequence for run: the base rows, then setup, stmt and check, in one transaction. It is
// filled by aggregate initialisation, so a case that stops after want_err leaves check and want
// empty and the query step is skipped.
struct Case {
  std::string name;
  std::vector<std::string> setup;  // must succeed
  std::string stmt;
  // Matched as a substring because some errors name a constraint, such as projects_kind_check,
  // while others give only SQLite's general text with the column list.
  std::string want_err;  // substring of the error; "" = success
  // Runs in the same transaction, so it sees rows that are not committed. It yields a single text
  // value, which is why cases join several facts with || or group_concat and compare one string.
  std::string check;     // optional query of one text value, run after stmt
  std::string want;
};

// Rows most cases build on.
const std::vector<std::string> kBase = {
    "INSERT INTO projects(id,name,path) VALUES('p','P','/p')",
    "INSERT INTO threads(id,project_id,provider) VALUES('t1','p','claude')",
    "INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES('r1','t1','c1','claude')",
    "INSERT INTO agent_plans(id,thread_id,project_id,status,team_snapshot) VALUES('pl','t1','p','working','{}')",
};

// The count is cast to an unsigned size, so n must not be negative: -1 would ask for an enormous
// string. Callers pass a boundary length, or a boundary plus or minus one.
std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Migrates one database once for the whole suite and shares it between the tests. Cases stay
// independent only because run rolls every one of them back, so a test that writes through pool_
// directly would leak rows into the others.
class SchemaTest : public ::testing::Test {
 protected:
  // Runs the full set of embedded migrations, code routines included, so the cases see the schema
  // a fresh database ends with, seed rows too. A failed migration is reported here with its
  // message.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The unique_ptr gives up ownership because the pool is kept in a static raw pointer.
    // TearDownTestSuite has to delete it.
    pool_ = open_pool(dir_->file("db.sqlite")).release();
    PoolWriter w(*pool_);
    auto r = Migrate(kCtx, w, {}, Embedded(codemig::Routines()));
    ASSERT_TRUE(r) << r.error().message();
  }
  // The order matters: the pool closes its connections and is deleted before the directory object
  // goes, because the database file lives in that directory.
  static void TearDownTestSuite() {
    pool_->Close();
    delete pool_;
    delete dir_;
  }

  // Executes each case in its own write transaction, with kBase first, and ends it with
  // ErrRollback. A failed expectation does not stop the loop, so one run reports every broken case
  // in the table.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Adds the case name to each failure raised in this iteration. Without it the shared lines
      // below would not tell which row of the table failed.
      SCOPED_TRACE(c.name);
      // The callback returns a Result, so the checks inside are EXPECT and not ASSERT: gtest's
      // ASSERT macros return void and would not compile here. After a failed base or setup row,
      // the later steps therefore still run.
      auto r = pool_->Write(kCtx, [&](sqlite::Tx& tx) -> Result<void> {
        for (const auto& s : kBase) {
          auto e = tx.Exec(kCtx, s);
          EXPECT_TRUE(e) << s << ": " << (e ? "" : e.error().message());
        }
        // Setup follows the base rows, so it may refer to project p, thread t1, run r1 and plan
        // pl, and must not insert those ids again.
        for (const auto& s : c.setup) {
          auto e = tx.Exec(kCtx, s);
          EXPECT_TRUE(e) << s << ": " << (e ? "" : e.error().message());
        }
        // Exactly one statement is under test, and it is executed in every case. Cases that only
        // inspect defaults, seeds or the effect of setup put SELECT 1 here as a harmless filler.
        auto e = tx.Exec(kCtx, c.stmt);
        // There are three outcomes: success was wanted and an error is a failure; an error was
        // wanted but the statement succeeded, which is a failure as well; or both failed and the
        // message must contain the wanted text.
        if (c.want_err.empty()) {
          EXPECT_TRUE(e) << c.stmt << ": " << (e ? "" : e.error().message());
        } else if (e) {
          ADD_FAILURE() << "want error containing " << c.want_err;
        } else {
          EXPECT_NE(e.error().message().find(c.want_err), std::string::npos) << e.error().message();
        }
        // Not tied to the outcome of stmt: a case could expect an error and still query what the
        // failed statement left behind.
        if (!c.check.empty()) {
          // Counts and other numbers are read as text too, so an expected count is written as a
          // string such as "0".
          std::string got;
          auto s = tx.QueryRow(kCtx, c.check).Scan(got);
          EXPECT_TRUE(s) << c.check << ": " << (s ? "" : s.error().message());
          EXPECT_EQ(got, c.want) << c.check;
        }
        // Returned on the success path as well, so nothing a case writes outlives it. That is what
        // lets every case insert the same base ids, and lets one case change a shared row such as
        // write_context without affecting the next.
        return fail(ErrRollback);
      });
      // Write must hand back this very sentinel. Success would mean that the case was committed,
      // and another error would mean that the transaction itself went wrong, for example while
      // rolling back.
      EXPECT_TRUE(!r && r.error().is(ErrRollback)) << (r ? "" : r.error().message());
    }
  }

  // Static because gtest builds a new fixture object for each test, while the database has to last
  // from the suite's set-up to its tear-down.
  static TempDir* dir_;
  static sqlite::Pool* pool_;
};

TempDir* SchemaTest::dir_ = nullptr;
sqlite::Pool* SchemaTest::pool_ = nullptr;

// The base project and thread already exist, so the check cases update them in place. The length
// limits are tested on both sides, 500 accepted and 501 refused; for the timeout only the refused
// values 0 and 181 are tried. Uniqueness of a path ignores removed_at, so a removed project still
// holds its path.
TEST_F(SchemaTest, ProjectsThreadsRuns) {
  // The defaults string "folder10run1027" reads as kind folder, auto_relay 1, auto_approve 0,
  // baseline_mode run, timeout 10 and a created_at of 27 characters, the length of a UTC timestamp
  // with microseconds such as 2030-01-01T00:00:00.000000Z. A plan task may have one run that has
  // not ended: setting ended_at frees the pair of plan and task for run b. The tokens "world
  // zebra" put the assistant text's word first, so they are not simply the two texts joined in
  // column order.
  run({
      {"unknown project kind", {}, "INSERT INTO projects(id,name,kind) VALUES('x','X','other')", "projects_kind_check"},
      {"setup command of 500 characters",
       {},
       "INSERT INTO projects(id,name,setup_command) VALUES('x','X','" + repeat('a', 500) + "')",
       ""},
      {"setup command of 501 characters",
       {},
       "INSERT INTO projects(id,name,setup_command) VALUES('x','X','" + repeat('a', 501) + "')",
       "projects_setup_command_check"},
      {"check timeout 0", {}, "UPDATE projects SET check_timeout_minutes=0 WHERE id='p'", "projects_check_timeout_minutes_check"},
      {"check timeout 181", {}, "UPDATE projects SET check_timeout_minutes=181 WHERE id='p'", "projects_check_timeout_minutes_check"},
      {"baseline mode", {}, "UPDATE projects SET baseline_mode='skip' WHERE id='p'", "projects_baseline_mode_check"},
      {"path of a removed project is still taken",
       {"UPDATE projects SET removed_at=now() WHERE id='p'"},
       "INSERT INTO projects(id,name,path) VALUES('x','X','/p')",
       "UNIQUE constraint failed: projects.path"},
      {"many projects without a path",
       {"INSERT INTO projects(id,name) VALUES('x','X')"},
       "INSERT INTO projects(id,name) VALUES('y','Y')",
       ""},
      {"new project defaults",
       {"INSERT INTO projects(id,name) VALUES('x','X')"},
       "SELECT 1",
       "",
       "SELECT kind||auto_relay||auto_approve||baseline_mode||check_timeout_minutes||length(created_at) FROM projects WHERE id='x'",
       "folder10run1027"},
      {"thread access", {}, "UPDATE threads SET access='never' WHERE id='t1'", "threads_access_check"},
      {"thread kind", {}, "UPDATE threads SET kind='team' WHERE id='t1'", "threads_kind_check"},
      {"thread queue must be JSON", {}, "UPDATE threads SET queue='nope' WHERE id='t1'", "CHECK constraint failed"},
      {"deleting a thread with runs", {}, "DELETE FROM threads WHERE id='t1'", "FOREIGN KEY constraint failed"},
      {"deleting a project with threads", {}, "DELETE FROM projects WHERE id='p'", "FOREIGN KEY constraint failed"},
      {"second open run of a plan task",
       {"INSERT INTO runs(id,thread_id,client_request_id,provider,plan_id,task_id) VALUES('a','t1','ca','x','pl','k')"},
       "INSERT INTO runs(id,thread_id,client_request_id,provider,plan_id,task_id) VALUES('b','t1','cb','x','pl','k')",
       "UNIQUE constraint failed: runs.plan_id, runs.task_id"},
      {"claim after the first run ended",
       {"INSERT INTO runs(id,thread_id,client_request_id,provider,plan_id,task_id) VALUES('a','t1','ca','x','pl','k')",
        "UPDATE runs SET ended_at=now(),outcome='completed' WHERE id='a'"},
       "INSERT INTO runs(id,thread_id,client_request_id,provider,plan_id,task_id) VALUES('b','t1','cb','x','pl','k')",
       ""},
      {"same client request id",
       {},
       "INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES('b','t1','c1','x')",
       "UNIQUE constraint failed: runs.client_request_id"},
      {"run text tokens follow the texts",
       {"INSERT INTO run_texts(run_id,thread_id,project_id,user_text,assistant_text,created_at) "
        "VALUES('r1','t1','p','hello','world',now())"},
       "UPDATE run_texts SET user_text='zebra' WHERE run_id='r1'",
       "",
       "SELECT tokens FROM run_texts",
       "world zebra"},
  });
}

// The base plan pl is working, so it already occupies thread t1: a queued second plan is refused,
// and marking pl verified frees the thread. The 8001-character message has a space at each end,
// and the one made of spaces counts as empty text.
TEST_F(SchemaTest, PlansAndNotes) {
  // Shared as both setup and statement under test. Plan and task are fixed to pl and k, so running
  // it twice in one case hits the unique pair.
  const std::string note =
      "INSERT INTO plan_notes(plan_id,project_id,task_id,branch,base_branch,title,summary,review,commit_sha) "
      "VALUES('pl','p','k','b','main','t','s','r','c')";
  // "367" is a length of 36 followed by 7, the version digit at position 15 of a UUID. "10t11" is
  // one event, merged 0, thread t1, and 1 for the event_id column equalling the id inside the
  // envelope. "0,1" is the event of the insert and the event of the first merge; changing
  // merged_at from one time to another adds no third. Setting write_context.applying to 1 silences
  // the trigger, and the rollback resets it.
  run({
      {"second active plan in a thread",
       {},
       "INSERT INTO agent_plans(id,thread_id,project_id,status,team_snapshot) VALUES('p2','t1','p','queued','{}')",
       "UNIQUE constraint failed: agent_plans.thread_id"},
      {"new plan after the first is verified",
       {"UPDATE agent_plans SET status='verified' WHERE id='pl'"},
       "INSERT INTO agent_plans(id,thread_id,project_id,status,team_snapshot) VALUES('p2','t1','p','briefing','{}')",
       ""},
      {"plan status", {}, "UPDATE agent_plans SET status='done' WHERE id='pl'", "agent_plans_status_check"},
      {"plan message of spaces",
       {},
       "INSERT INTO plan_messages(plan_id,to_target,text,status) VALUES('pl','auto','   ','queued')",
       "plan_messages_text_check"},
      {"plan message of 8001 characters",
       {},
       "INSERT INTO plan_messages(plan_id,to_target,text,status) VALUES('pl','auto',' " + repeat('x', 8001) + " ','queued')",
       "plan_messages_text_check"},
      {"plan message gets a uuid7 sync id",
       {"INSERT INTO plan_messages(plan_id,to_target,text,status) VALUES('pl','auto','hi','queued')"},
       "SELECT 1",
       "",
       "SELECT length(sync_id)||substr(sync_id,15,1) FROM plan_messages",
       "367"},
      {"task commits must be a list",
       {},
       "INSERT INTO agent_tasks(plan_id,task_id,status,worker_id,commits) VALUES('pl','k','pending','w2','{}')",
       "agent_tasks_commits_array"},
      {"note changed files must be a list",
       {},
       "INSERT INTO plan_notes(plan_id,project_id,task_id,branch,base_branch,title,summary,review,commit_sha,changed_files) "
       "VALUES('pl','p','k','b','m','t','s','r','c','{}')",
       "plan_notes_changed_files_array"},
      {"one note per plan task", {note}, note, "UNIQUE constraint failed: plan_notes.plan_id, plan_notes.task_id"},
      {"new note writes one event", {}, note, "",
       "SELECT count(*)||json_extract(envelope,'$.payload.merged')||thread_id||(event_id=json_extract(envelope,'$.event_id')) "
       "FROM events WHERE type='plan_notes.changed'",
       "10t11"},
      {"merging writes one event, merging again none",
       {note, "UPDATE plan_notes SET merged_at=now()"},
       "UPDATE plan_notes SET merged_at='2030-01-01T00:00:00.000000Z'",
       "",
       "SELECT group_concat(json_extract(envelope,'$.payload.merged'),',') FROM events WHERE type='plan_notes.changed'",
       "0,1"},
      {"silent while applying",
       {"UPDATE write_context SET applying=1"},
       note,
       "",
       "SELECT count(*) FROM events",
       "0"},
      {"deleting a plan cascades",
       {note, "INSERT INTO agent_tasks(plan_id,task_id,status,worker_id) VALUES('pl','k','pending','w2')",
        "INSERT INTO agent_task_history(plan_id,task_id,snapshot) VALUES('pl','k','{}')",
        "INSERT INTO plan_messages(plan_id,to_target,text,status) VALUES('pl','auto','hi','queued')"},
       "DELETE FROM agent_plans WHERE id='pl'",
       "",
       "SELECT (SELECT count(*) FROM plan_notes)+(SELECT count(*) FROM agent_tasks)+(SELECT count(*) FROM "
       "agent_task_history)+(SELECT count(*) FROM plan_messages)",
       "0"},
  });
}

// A role profile belongs to a worker id within a project and is active until that worker's role
// changes or the worker leaves the team. A rename leaves it active, and adding the worker back
// does not revive it.
TEST_F(SchemaTest, TeamsAndSuggestions) {
  // Worker w2 is the developer whose profile the cases watch. The updates that follow replace the
  // whole workers array, so a member missing from the new array counts as removed.
  const std::string team =
      "INSERT INTO project_teams(project_id,workers) VALUES('p','[{\"id\":\"w1\",\"role\":\"lead\",\"name\":\"L\"},"
      "{\"id\":\"w2\",\"role\":\"developer\",\"name\":\"D\"}]')";
  // Inserted without naming active, so the default applies: the row counts as active until a
  // trigger clears it. It needs no team row, which is why the duplicate case uses it alone.
  const std::string profile =
      "INSERT INTO project_role_profiles(project_id,worker_id,role,version,sections,fingerprint) "
      "VALUES('p','w2','developer',1,'{}','f')";
  // A ready or running suggestion job occupies its project and fingerprint, while a failed one
  // does not: j2 is refused after a ready j1 and accepted after a failed j1. The cascade case
  // works on a fresh project q, because the base project p has a thread and a project with threads
  // cannot be deleted.
  run({
      {"versions are immutable",
       {},
       "UPDATE team_template_versions SET workers='[]' WHERE version=1",
       "team template versions are immutable"},
      {"one default template",
       {},
       "INSERT INTO team_templates(id,name,is_default) VALUES('x','X',1)",
       "UNIQUE constraint failed: team_templates.is_default"},
      {"role change deactivates the profile",
       {team, profile},
       "UPDATE project_teams SET workers='[{\"id\":\"w1\",\"role\":\"lead\"},{\"id\":\"w2\",\"role\":\"qa\"}]'",
       "",
       "SELECT active FROM project_role_profiles",
       "0"},
      {"name change keeps the profile",
       {team, profile},
       "UPDATE project_teams SET workers='[{\"id\":\"w1\",\"role\":\"lead\"},{\"id\":\"w2\",\"role\":\"developer\",\"name\":\"N\"}]'",
       "",
       "SELECT active FROM project_role_profiles",
       "1"},
      {"member added back does not reactivate",
       {team, profile, "UPDATE project_teams SET workers='[]'"},
       "UPDATE project_teams SET workers='[{\"id\":\"w2\",\"role\":\"developer\"}]'",
       "",
       "SELECT active FROM project_role_profiles",
       "0"},
      {"second active profile",
       {profile},
       "INSERT INTO project_role_profiles(project_id,worker_id,role,version,sections,fingerprint) "
       "VALUES('p','w2','developer',2,'{}','f')",
       "UNIQUE constraint failed: project_role_profiles.project_id, project_role_profiles.worker_id"},
      {"second live suggestion job",
       {"INSERT INTO team_suggestion_jobs(id,project_id,fingerprint,status,job,input,created_at,updated_at) "
        "VALUES('j1','p','fp','ready','{}','{}',now(),now())"},
       "INSERT INTO team_suggestion_jobs(id,project_id,fingerprint,status,job,input,created_at,updated_at) "
       "VALUES('j2','p','fp','running','{}','{}',now(),now())",
       "UNIQUE constraint failed"},
      {"a failed job does not block a new one",
       {"INSERT INTO team_suggestion_jobs(id,project_id,fingerprint,status,job,input,created_at,updated_at) "
        "VALUES('j1','p','fp','failed','{}','{}',now(),now())"},
       "INSERT INTO team_suggestion_jobs(id,project_id,fingerprint,status,job,input,created_at,updated_at) "
       "VALUES('j2','p','fp','running','{}','{}',now(),now())",
       ""},
      {"project delete cascades to suggestion rows and bindings",
       {"INSERT INTO projects(id,name) VALUES('q','Q')",
        "INSERT INTO team_suggestion_jobs(id,project_id,fingerprint,status,job,input,created_at,updated_at) "
        "VALUES('j1','q','fp','ready','{}','{}',now(),now())",
        "INSERT INTO team_suggestion_dismissals(project_id,fingerprint) VALUES('q','fp')",
        "INSERT INTO project_role_profiles(project_id,worker_id,role,version,sections,fingerprint) "
        "VALUES('q','w2','developer',1,'{}','f')",
        "INSERT INTO plugin_accounts(id,service,name) VALUES('a','gh','me')",
        "INSERT INTO plugin_bindings(id,project_id,account_id,resource_id,resource_name) VALUES('b','q','a','r','R')"},
       "DELETE FROM projects WHERE id='q'",
       "",
       "SELECT (SELECT count(*) FROM team_suggestion_jobs)+(SELECT count(*) FROM team_suggestion_dismissals)+"
       "(SELECT count(*) FROM project_role_profiles)+(SELECT count(*) FROM plugin_bindings)",
       "0"},
      {"project with a team cannot be deleted", {team}, "DELETE FROM projects WHERE id='p'", "FOREIGN KEY constraint failed"},
  });
}

// Cases that delete a project use a new project q for the same reason as elsewhere: the thread of
// p would block the delete. Its clip stays with project_id set to null, while the app setting
// whose key ends in q goes and the one for p remains.
TEST_F(SchemaTest, AttachmentsClipsSettings) {
  // In the repeated-clip case the ids c and d differ but the hash is the same, so the insert turns
  // into an update of added_at. The expected "11" is one row left, then 1 because the new time
  // sorts after the text '2000'. The upsert works only while the schema keeps hash unique, since
  // ON CONFLICT(hash) needs a matching unique index.
  run({
      {"attachment kind", {}, "INSERT INTO attachments(id,thread_id,name,mime,kind,size,path) VALUES('a','t1','n','m','video',1,'/x')",
       "attachments_kind_check"},
      {"attachment a plan uses cannot be deleted",
       {"INSERT INTO attachments(id,thread_id,name,mime,kind,size,path) VALUES('a','t1','n','m','image',1,'/x')",
        "INSERT INTO plan_attachments(plan_id,attachment_id) VALUES('pl','a')"},
       "DELETE FROM attachments WHERE id='a'",
       "FOREIGN KEY constraint failed"},
      {"clip without any file", {}, "INSERT INTO clips(id,kind,original_file,width,height,mime,hash) VALUES('c','copied','',1,1,'image/png','h')",
       "clips_check"},
      {"clip width", {}, "INSERT INTO clips(id,kind,original_file,width,height,mime,hash) VALUES('c','copied','f',0,1,'image/png','h')",
       "clips_width_check"},
      {"same clip twice moves to the top",
       {"INSERT INTO clips(id,kind,original_file,width,height,mime,hash,added_at) VALUES('c','copied','f',1,1,'image/png','h','2000')"},
       "INSERT INTO clips(id,kind,original_file,width,height,mime,hash) VALUES('d','copied','f',1,1,'image/png','h') "
       "ON CONFLICT(hash) DO UPDATE SET added_at=now()",
       "",
       "SELECT count(*)||(added_at>'2000') FROM clips",
       "11"},
      {"clip outlives its project",
       {"INSERT INTO projects(id,name) VALUES('q','Q')",
        "INSERT INTO clips(id,project_id,kind,original_file,width,height,mime,hash) VALUES('c','q','copied','f',1,1,'image/png','h')"},
       "DELETE FROM projects WHERE id='q'",
       "",
       "SELECT coalesce(project_id,'none') FROM clips",
       "none"},
      {"setting that is not JSON", {}, "INSERT INTO app_settings(key,value) VALUES('k','yes')", "CHECK constraint failed"},
      {"project delete removes only its device setting",
       {"INSERT INTO projects(id,name) VALUES('q','Q')",
        "INSERT INTO app_settings(key,value) VALUES('project_device:q','\"iphone\"'),('project_device:p','\"pixel\"')"},
       "DELETE FROM projects WHERE id='q'",
       "",
       "SELECT group_concat(key,',') FROM (SELECT key FROM app_settings WHERE key LIKE 'project_device:%')",
       "project_device:p"},
  });
}

// The limits are tried just outside the accepted range or at zero. Each of those inserts needs
// only the base project, so a CHECK is the constraint that answers.
TEST_F(SchemaTest, Staff) {
  // Ids a and r are fixed so that the routine, the runs and the notices of a case can refer to
  // each other. The agent has to be inserted before the routine that points at it.
  const std::string agent = "INSERT INTO staff_agents(id,project_id,name,provider) VALUES('a','p','Ann','claude')";
  const std::string routine = "INSERT INTO staff_routines(id,agent_id,name) VALUES('r','a','Daily')";
  // The id comes from uuid7(), so a second claim does not collide on its primary key. Only the
  // pair of routine and slot can conflict, and DO NOTHING turns that into success without a new
  // row.
  const std::string claim =
      "INSERT INTO staff_runs(id,agent_id,routine_id,slot,trigger,status) VALUES(uuid7(),'a','r','2026-01-01','schedule',"
      "'claimed') ON CONFLICT(routine_id,slot) DO NOTHING";
  // Since a repeated claim reports no error, the slot case has to count rows: still 1. "1null"
  // means that the run outlived its routine with routine_id cleared, whereas deleting the agent
  // removes routines, runs and notices alike. The report of 262145 characters is one more than 256
  // times 1024.
  run({
      {"report of 262145 characters",
       {agent, routine},
       "INSERT INTO staff_runs(id,agent_id,routine_id,slot,trigger,status,report) VALUES('x','a','r','s','manual','done','" +
           repeat('x', 262145) + "')",
       "CHECK constraint failed"},
      {"runs per day 0", {}, "INSERT INTO staff_agents(id,project_id,name,provider,max_runs_per_day) VALUES('a','p','A','c',0)",
       "CHECK constraint failed"},
      {"runs per day 97", {}, "INSERT INTO staff_agents(id,project_id,name,provider,max_runs_per_day) VALUES('a','p','A','c',97)",
       "CHECK constraint failed"},
      {"minutes 121", {}, "INSERT INTO staff_agents(id,project_id,name,provider,max_minutes) VALUES('a','p','A','c',121)",
       "CHECK constraint failed"},
      {"a slot is decided once", {agent, routine, claim}, claim, "", "SELECT count(*) FROM staff_runs", "1"},
      {"deleting a routine keeps its runs",
       {agent, routine, claim},
       "DELETE FROM staff_routines WHERE id='r'",
       "",
       "SELECT count(*)||coalesce(max(routine_id),'null') FROM staff_runs",
       "1null"},
      {"deleting an agent cascades",
       {agent, routine, claim, "INSERT INTO staff_notices(id,agent_id,title) VALUES('n','a','Hi')"},
       "DELETE FROM staff_agents WHERE id='a'",
       "",
       "SELECT (SELECT count(*) FROM staff_routines)+(SELECT count(*) FROM staff_runs)+(SELECT count(*) FROM staff_notices)",
       "0"},
      {"api template method", {}, "INSERT INTO staff_api_templates(id,project_id,name,method,url) VALUES('t','p','n','HEAD','u')",
       "CHECK constraint failed"},
  });
}

// Covers several areas whose rows hang off project p. Some inserts, such as those into
// media_pronunciations and video_chat_views, give no column list, so adding or reordering columns
// in those tables breaks the cases.
TEST_F(SchemaTest, MarketingMediaDesigns) {
  // {T} marks the place of the title. The JSON literals '{}' and '[]' do not contain that marker,
  // so the search in post_with finds only the title.
  const std::string post =
      "INSERT INTO marketing_posts(id,project_id,title,message,variants,platforms,status,origin,created_at,updated_at) "
      "VALUES('m','p','{T}','{}','[]','[]','draft','user',now(),now())";
  // Works on a copy and replaces the three characters of the marker. The title goes into the SQL
  // text unescaped, so it must not contain a single quote.
  auto post_with = [&](const std::string& title) {
    std::string s = post;
    return s.replace(s.find("{T}"), 3, title);
  };
  // The remote id is fixed at 42 and only the row id varies, so two accounts built from this text
  // differ in their primary key and clash on platform and remote_id.
  const std::string account =
      "INSERT INTO social_accounts(id,platform,remote_id,handle,keychain_ref,status,created_at,updated_at) "
      "VALUES('{ID}','x','42','h','k','ok',now(),now())";
  // The 4 is the length of {ID}; a longer or shorter marker needs this number changed with it, or
  // part of the marker stays in the statement.
  auto account_with = [&](const std::string& id) {
    std::string s = account;
    return s.replace(s.find("{ID}"), 4, id);
  };
  // The video belongs to project p. The render cases use it from project q, both by inserting an
  // asset there and by moving an existing one, since each path needs its own guard.
  const std::string video =
      "INSERT INTO video_projects(id,project_id,title,timeline,version,created_at,updated_at) "
      "VALUES('v','p','V','{}',1,now(),now())";
  // The document repeats the id, project and status that the columns hold. Because the two
  // statuses must agree, changing the status column alone is refused, and a writer has to update
  // both in one statement.
  const std::string job =
      "INSERT INTO gen_jobs(id,project_id,account_id,document,status,context,created_at,updated_at) "
      "VALUES('j','p','a','{\"id\":\"j\",\"project_id\":\"p\",\"status\":\"queued\"}','queued','{}',now(),now())";
  // Titles are tried at 0, 120 and 121 characters, and only 120 passes. "1null00" after deleting
  // the video means that one asset is left with video_id null, and no versions or approvals. For
  // pronunciations tur is accepted while EN and e1 are refused, so neither capitals nor a digit
  // will do. The message target lists fail at both ends, with none and with eleven entries.
  run({
      {"post title of 121 characters", {}, post_with(repeat('t', 121)), "CHECK constraint failed"},
      {"empty post title", {}, post_with(""), "CHECK constraint failed"},
      {"post title of 120 characters", {}, post_with(repeat('t', 120)), ""},
      {"second account with the same remote id", {account_with("a1")}, account_with("a2"),
       "UNIQUE constraint failed: social_accounts.platform, social_accounts.remote_id"},
      {"spending cap seeded", {}, "SELECT 1", "", "SELECT monthly_cap_cents FROM gen_settings WHERE id=1", "2500"},
      {"job document must agree with its status", {},
       "INSERT INTO gen_jobs(id,project_id,account_id,document,status,context,created_at,updated_at) "
       "VALUES('j','p','a','{\"id\":\"j\",\"project_id\":\"p\",\"status\":\"done\"}','queued','{}',now(),now())",
       "CHECK constraint failed"},
      {"status column alone cannot move", {job}, "UPDATE gen_jobs SET status='running'", "CHECK constraint failed"},
      {"render of another project's video",
       {video, "INSERT INTO projects(id,name) VALUES('q','Q')"},
       "INSERT INTO media_assets(id,project_id,kind,source,path,created_at,video_id) VALUES('m','q','video','render','/m',now(),'v')",
       "video_missing"},
      {"render moved to another project",
       {video, "INSERT INTO projects(id,name) VALUES('q','Q')",
        "INSERT INTO media_assets(id,project_id,kind,source,path,created_at,video_id) VALUES('m','p','video','render','/m',now(),'v')"},
       "UPDATE media_assets SET project_id='q'",
       "video_missing"},
      {"asset without a video", {}, "INSERT INTO media_assets(id,project_id,kind,source,path,created_at) VALUES('m','p','image','uploaded','/m',now())", ""},
      {"deleting a video keeps its renders",
       {video,
        "INSERT INTO media_assets(id,project_id,kind,source,path,created_at,video_id) VALUES('m','p','video','render','/m',now(),'v')",
        "INSERT INTO video_versions(video_id,n,author,summary,ops,cost_cents,snapshot,created_at) VALUES('v',1,'user','s','[]',0,'{}',now())",
        "INSERT INTO video_approvals(video_id,lang,version,approved_at) VALUES('v','en',1,now())"},
       "DELETE FROM video_projects WHERE id='v'",
       "",
       "SELECT (SELECT count(*)||coalesce(max(video_id),'null') FROM media_assets)||(SELECT count(*) FROM video_versions)||"
       "(SELECT count(*) FROM video_approvals)",
       "1null00"},
      {"pronunciation lang EN", {}, "INSERT INTO media_pronunciations VALUES('p','EN','x','y')", "CHECK constraint failed"},
      {"pronunciation lang e1", {}, "INSERT INTO media_pronunciations VALUES('p','e1','x','y')", "CHECK constraint failed"},
      {"pronunciation lang tur", {}, "INSERT INTO media_pronunciations VALUES('p','tur','x','y')", ""},
      {"previous version above seen", {video},
       "INSERT INTO video_chat_views VALUES('v','r1',2,3)", "CHECK constraint failed"},
      {"message with 11 targets",
       {"INSERT INTO designs(id,name,platform) VALUES('d','D','web')"},
       "INSERT INTO design_messages(id,design_id,role,text,targets_json) VALUES('m','d','user','x','[1,2,3,4,5,6,7,8,9,10,11]')",
       "CHECK constraint failed"},
      {"message with no targets",
       {"INSERT INTO designs(id,name,platform) VALUES('d','D','web')"},
       "INSERT INTO design_messages(id,design_id,role,text,targets_json) VALUES('m','d','user','x','[]')",
       "CHECK constraint failed"},
      {"store design kind", {}, "INSERT INTO designs(id,name,platform,kind) VALUES('d','D','ios','store')", ""},
  });
}

// Lengths are tested around their limits: a session id of 7 characters fails and one of 8 passes,
// a tool name of 33 fails, and a token hash of 63 fails where 64 is accepted. The name opencode
// passes while 33 letters do not, so the tool is limited by length and not to a short list.
TEST_F(SchemaTest, TranscriptsFlowsDevices) {
  // The hash is one letter repeated, so two devices built with the same length share a token hash
  // while their ids differ. The duplicate case relies on that.
  auto device = [](const std::string& id, int hash_len) {
    return "INSERT INTO mobile_devices(id,name,tailscale_login,token_hash,created_at,last_seen_at) VALUES('" + id +
           "','Phone','me','" + repeat('a', hash_len) + "',now(),now())";
  };
  // The push_texts case needs its device row first: an UPDATE that matches no row would check
  // nothing and succeed. The activity insert names no conflict target, so a clash on any unique
  // key is ignored, and the count of 1 proves that there was one.
  run({
      {"any agent command line", {}, "INSERT INTO terminal_transcripts(session_id,project_id,cli,path) VALUES('12345678','p','opencode','/t')", ""},
      {"tool name of 33 characters", {}, "INSERT INTO terminal_transcripts(session_id,project_id,cli,path) VALUES('12345678','p','" + repeat('c', 33) + "','/t')",
       "CHECK constraint failed"},
      {"session id of 7 characters", {}, "INSERT INTO terminal_transcripts(session_id,project_id,cli,path) VALUES('1234567','p','codex','/t')",
       "CHECK constraint failed"},
      {"cancelled flow run", {}, "INSERT INTO flow_runs VALUES('f','p','a.yaml','h','web','d',now(),'cancelled','{}')", ""},
      {"token hash of 63 characters", {}, device("d", 63), "CHECK constraint failed"},
      {"same token hash twice", {device("d", 64)}, device("e", 64), "UNIQUE constraint failed: mobile_devices.token_hash"},
      {"push texts must be an object", {device("d", 64)}, "UPDATE mobile_devices SET push_texts='[]'", "CHECK constraint failed"},
      {"chat activity once per item",
       {"INSERT INTO chat_activity(thread_id,project_id,kind,ref) VALUES('t1','p','team','pl')"},
       "INSERT INTO chat_activity(thread_id,project_id,kind,ref) VALUES('t1','p','team','pl') ON CONFLICT DO NOTHING",
       "",
       "SELECT count(*) FROM chat_activity",
       "1"},
  });
}

// Usage is folded in seq order and not in order of arrival. With 1000 at seq 1 arriving last,
// after a cumulative 40 at seq 2 and 5 at seq 3, the cumulative value discards the 1000 and the
// total is 40 + 5 = 45 at position 3. With a late cumulative 100 at seq 1 and 7 at seq 2, the
// total is 107 at position 2.
TEST_F(SchemaTest, EventsAndRunUsage) {
  // Builds an event of thread t1 and run r1 whose envelope holds only a payload. The seq also
  // becomes the last digit of the seconds, so it must be from 0 to 9 for the timestamp to keep its
  // form, and a larger seq means a later time.
  auto ev = [](const std::string& id, int seq, const std::string& type, const std::string& payload) {
    return "INSERT INTO events(event_id,thread_id,run_id,seq,type,envelope,occurred_at) VALUES('" + id + "','t1','r1'," +
           std::to_string(seq) + ",'" + type + "','{\"payload\":" + payload + "}','2026-01-01T00:00:0" + std::to_string(seq) +
           ".000000Z')";
  };
  // Gives the input tokens and the seq of the last usage event as "15/2". The coalesce is needed
  // because || with a NULL operand yields NULL, which would hide the position as well.
  const std::string usage = "SELECT coalesce(input_tokens,'null')||'/'||usage_seq FROM run_usage";
  // A message id counts once, and an empty or absent id does not count, so four events give 1. Of
  // two terminal events the lower seq wins even when it arrives second. In the worker case
  // accepted_seq and accepted_at come from seq 1, while the empty worker id from seq 2 survives
  // because seq 1 names none. Retired and compacted ids insert without an error, so only the row
  // counts show that they were dropped. Events are deleted before their run because they refer to
  // it.
  run({
      {"event of an unknown run", {}, "INSERT INTO events(event_id,run_id,seq,type,envelope,occurred_at) VALUES('e','nope',0,'x','{}',now())",
       "FOREIGN KEY constraint failed"},
      {"envelope must be JSON", {}, "INSERT INTO events(event_id,seq,type,envelope,occurred_at) VALUES('e',0,'x','nope',now())",
       "CHECK constraint failed"},
      {"usage adds up", {ev("a", 1, "usage.updated", "{\"input_tokens\":10}")}, ev("b", 2, "usage.updated", "{\"input_tokens\":5}"), "", usage, "15/2"},
      {"cumulative replaces",
       {ev("a", 1, "usage.updated", "{\"input_tokens\":10}"), ev("b", 2, "usage.updated", "{\"input_tokens\":5}")},
       ev("c", 3, "usage.updated", "{\"input_tokens\":40,\"cumulative\":true}"), "", usage, "40/3"},
      {"absent quantity keeps the value and moves the position",
       {ev("a", 1, "usage.updated", "{\"input_tokens\":40,\"cumulative\":true}")},
       ev("b", 2, "usage.updated", "{\"output_tokens\":1}"), "", usage, "40/2"},
      {"late observation refolds in order",
       {ev("a", 2, "usage.updated", "{\"input_tokens\":40,\"cumulative\":true}"), ev("b", 3, "usage.updated", "{\"input_tokens\":5}")},
       ev("c", 1, "usage.updated", "{\"input_tokens\":1000}"), "", usage, "45/3"},
      {"late cumulative observation is overridden by later ones",
       {ev("a", 2, "usage.updated", "{\"input_tokens\":7}")},
       ev("c", 1, "usage.updated", "{\"input_tokens\":100,\"cumulative\":true}"), "", usage, "107/2"},
      {"repeated message counts once",
       {ev("a", 1, "message.completed", "{\"message_id\":\"m\"}"), ev("b", 2, "message.completed", "{\"message_id\":\"m\"}"),
        ev("c", 3, "message.completed", "{\"message_id\":\"\"}")},
       ev("d", 4, "message.completed", "{}"), "", "SELECT messages FROM run_usage", "1"},
      {"first terminal event by seq wins",
       {ev("a", 5, "run.completed", "{}")},
       ev("b", 4, "run.failed", "{}"), "", "SELECT terminal_seq||'/'||terminal_at FROM run_usage", "4/2026-01-01T00:00:04.000000Z"},
      {"empty worker id is kept",
       {ev("a", 2, "run.accepted", "{\"worker_id\":\"\"}")},
       ev("b", 1, "run.accepted", "{}"), "",
       "SELECT '['||worker_id||']'||accepted_seq||accepted_at FROM run_usage", "[]12026-01-01T00:00:01.000000Z"},
      {"retired event id is skipped quietly",
       {"INSERT INTO run_event_retirements(run_id,event_id) VALUES('r1','gone')"},
       ev("gone", 1, "usage.updated", "{\"input_tokens\":1}"), "",
       "SELECT (SELECT count(*) FROM events)||(SELECT count(*) FROM run_usage)", "00"},
      {"compacted event id is skipped quietly",
       {"INSERT INTO run_event_compactions(run_id,before_rows,after_rows,deleted_event_ids) VALUES('r1',2,1,'[\"gone\"]')"},
       ev("gone", 1, "message.delta", "{}"), "", "SELECT count(*) FROM events", "0"},
      {"deleting a run removes its usage rows",
       {ev("a", 1, "message.completed", "{\"message_id\":\"m\"}"), "DELETE FROM events",
        "INSERT INTO run_event_retirements(run_id,event_id) VALUES('r1','x')"},
       "DELETE FROM runs WHERE id='r1'", "",
       "SELECT (SELECT count(*) FROM run_usage)+(SELECT count(*) FROM run_usage_messages)+(SELECT count(*) FROM run_event_retirements)",
       "0"},
  });
}

// The run- and thread-led event indexes leave out rows without a run or a
// thread; lookups that name one must still find them through the index.
TEST_F(SchemaTest, EventLookupsUseThePartialIndexes) {
  // Pairs a query with the index its plan must search. The queries are kept as text because what
  // counts is their shape: a planner can prove that a partial index applies only from the terms
  // written in the query.
  struct Lookup {
    std::string sql;
    std::string index;
  };
  // Queries with INDEXED BY fail to prepare when the named index cannot serve them, so they fail
  // at the Query call. The others leave the choice to the planner and are judged by the plan text.
  // The NULLIF form and the join are here because neither compares run_id with a plain parameter.
  const std::vector<Lookup> lookups = {
      {"SELECT 1 FROM events i WHERE i.run_id = NULLIF($1, '') AND i.type = 'run.interrupted'", "events_run_type"},
      {"SELECT cursor FROM events WHERE run_id = $1 ORDER BY cursor", "events_run_type"},
      {"SELECT r.cursor FROM events r INDEXED BY events_run_type WHERE r.run_id IN (SELECT value FROM json_each($1))",
       "events_run_type"},
      {"SELECT r.id FROM runs r LEFT JOIN events e ON e.run_id = r.id", "events_run_type"},
      {"SELECT MAX(cursor) FROM events WHERE thread_id = $1 AND type = 'plan.updated' AND cursor <= $2",
       "events_thread_type_cursor"},
      {"SELECT t.id FROM threads t WHERE EXISTS (SELECT 1 FROM events e INDEXED BY events_thread_activity "
       "WHERE e.thread_id = t.id AND e.occurred_at >= $1 AND e.cursor <= $2)",
       "events_thread_activity"},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.sql);
    // Two arguments if the text mentions $2, otherwise one. Their value does not matter, as
    // EXPLAIN QUERY PLAN describes the query without running it; even the json_each lookup can
    // take x, which is not JSON.
    const std::vector<sqlite::Arg> args(l.sql.find("$2") == std::string::npos ? 1 : 2, sqlite::Arg(std::string("x")));
    auto rows = pool_->Query(kCtx, "EXPLAIN QUERY PLAN " + l.sql, sqlite::Args(args.data(), args.size()));
    ASSERT_TRUE(rows) << rows.error().message();
    std::string plan;
    while (rows->Next()) {
      // The plan comes as four columns: node id, parent id, an unused number and the readable
      // detail. All four have to be scanned although only the detail is kept.
      std::int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      ASSERT_TRUE(rows->Scan(id, parent, unused, detail));
      // A join or subquery yields several plan rows, so the details are gathered first and the
      // index may appear in any of them.
      plan += detail + "\n";
    }
    // Next returns false both at the end and on an error. This check keeps a broken read from
    // passing as a short plan.
    ASSERT_TRUE(rows->Err());
    // The opening bracket is the point of the match: SQLite lists search terms there, as in "USING
    // INDEX events_run_type (run_id=?)", while a scan through the whole index has none. It also
    // rules out a longer index name with the same start, and "COVERING INDEX" still matches.
    EXPECT_NE(plan.find("INDEX " + l.index + " ("), std::string::npos) << plan;
  }
}

// A record's normalized text is the database's: a writer's value stands
// only when it is that text.
TEST_F(SchemaTest, MemoryTextKeyOnInsert) {
  // Without the coalesce a missing key would be NULL, which is not a text value to compare; this
  // way it shows as 'null' in the failure.
  const std::string check = "SELECT coalesce(text_key, 'null') FROM memories WHERE id = 'm'";
  // The text 'The  Port' has capitals and two spaces, and its key is 'the port': lower case with
  // the run of spaces reduced to one. The four cases give the same key whether the writer leaves
  // it out, supplies it, supplies 'other' or supplies NULL, so the insert does not depend on the
  // writer.
  run({
      {"none given", {}, "INSERT INTO memories(id,scope,project_id,kind,text) VALUES('m','project','p','fact','The  Port')",
       "", check, "the port"},
      {"the right one given",
       {},
       "INSERT INTO memories(id,scope,project_id,kind,text,text_key) VALUES('m','project','p','fact','The  Port','the port')",
       "", check, "the port"},
      {"a wrong one given",
       {},
       "INSERT INTO memories(id,scope,project_id,kind,text,text_key) VALUES('m','project','p','fact','The  Port','other')",
       "", check, "the port"},
      {"null given",
       {},
       "INSERT INTO memories(id,scope,project_id,kind,text,text_key) VALUES('m','project','p','fact','The  Port',NULL)",
       "", check, "the port"},
  });
}

// Seed data of a fresh database.
TEST_F(SchemaTest, Seeds) {
  // The base rows are present here too, so the project query names the seeded ids and the template
  // queries filter by version. Where rows are listed in a stated order, a sorted subquery feeds
  // group_concat. Settings are compared as exact text, so the order of the JSON keys is part of
  // the expectation. "default14" is the template id, version 1 and a team of 4. The instructions
  // are cut at the first line feed, char(10), leaving the line with role and tag.
  run({
      {"default template at version 5 with five versions", {}, "SELECT 1", "",
       "SELECT current_version||'/'||(SELECT group_concat(version,',') FROM team_template_versions WHERE template_id='default') "
       "FROM team_templates WHERE id='default' AND is_default=1",
       "5/1,2,3,4,5"},
      {"version 5 members", {}, "SELECT 1", "",
       "SELECT group_concat(json_extract(value,'$.id')||':'||json_extract(value,'$.role')||':'||coalesce(json_extract(value,'$.copies'),'-'),',') "
       "FROM team_template_versions, json_each(workers) WHERE version=5",
       "w1:lead:-,w2:developer:10,w3:qa:3,w5:analyst:-"},
      {"version 5 settings", {}, "SELECT 1", "",
       "SELECT settings FROM team_template_versions WHERE version=5",
       "{\"fix_rounds\":5,\"handoff_limit\":40,\"max_runs_per_plan\":80,\"token_budget_per_plan\":null}"},
      {"versioned texts name their role and tag", {}, "SELECT 1", "",
       "SELECT group_concat(substr(json_extract(value,'$.instructions'),1,instr(json_extract(value,'$.instructions'),char(10))-1),'|') "
       "FROM team_template_versions, json_each(workers) WHERE version=4",
       "Role: Lead. Version: lead.v2|Role: Developer. Version: developer.v2|Role: Developer. Version: developer.v2|"
       "Role: QA. Version: qa.v2|Role: Scout. Version: scout.v1|Role: Security reviewer. Version: security.v1"},
      {"test project team stays at version 1", {}, "SELECT 1", "",
       "SELECT source_template_id||source_version||json_array_length(workers)||settings FROM project_teams WHERE project_id='f1-test'",
       "default14{\"fix_rounds\":2,\"handoff_limit\":12,\"max_runs_per_plan\":40,\"token_budget_per_plan\":null}"},
      {"seeded projects", {}, "SELECT 1", "",
       "SELECT group_concat(id||':'||kind||':'||position||':'||auto_relay||auto_approve||':'||coalesce(path,'null'),',') FROM "
       "(SELECT * FROM projects WHERE id IN ('f1-test','drafts') ORDER BY position)",
       "drafts:drafts:-1:00:null,f1-test:folder:0:00:null"},
      {"seeded settings", {}, "SELECT 1", "",
       "SELECT group_concat(key||'='||value,';') FROM (SELECT * FROM app_settings ORDER BY key)",
       "agent_max_developers=10;clips={\"clipboard\":true,\"dock\":true,\"retention_days\":7,\"screenshots\":true};"
       "memory_auto=true;memory_budget_chars=12000;memory_suggest_model=\"\";memory_suggest_provider=\"\""},
  });
}

// ---- Migrations over a database made by an earlier version -----------------

// The embedded schema up to and including the migration `last` (a key).
Schema upto(const std::string& last) {
  // Starts from the full schema and only removes files, so the code routines stay complete even
  // when the migrations that use them are cut off.
  Schema s = Embedded(codemig::Routines());
  std::erase_if(s.files, [&](const File& f) {
    // Dropping the last four characters removes the .sql ending and leaves the key. Keys compare
    // as text, which follows the migration order because the numbers are padded to four digits:
    // 0016 sorts before 0024. The key equal to last is kept, and files outside sqlite/ are not
    // touched.
    return f.path.starts_with("sqlite/") && std::string(f.path.substr(0, f.path.size() - 4)) > last;
  });
  return s;
}

// Gives each test its own database file, unlike SchemaTest, because these tests commit: they stop
// at an older schema, write rows as that schema allows, then migrate on and look at what became of
// them.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = open_pool(dir_.file("db.sqlite"));
    ASSERT_TRUE(pool_);
  }
  void TearDown() override { pool_->Close(); }
  // May be called repeatedly on one database with longer and longer schemas; each call continues
  // from where the last one stopped. The ASSERT leaves only this helper, so the calling test goes
  // on after a failure.
  void migrate(const Schema& s) {
    PoolWriter w(*pool_);
    auto r = Migrate(kCtx, w, {}, s);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Runs outside an explicit transaction, so each statement takes effect at once and the following
  // migration sees it. As in migrate, a failure ends the helper and not the test.
  void exec(const std::string& sql) {
    auto r = pool_->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Reads one text value from one row. It returns a value, so it can only use EXPECT; on failure
  // it returns an empty string, and the caller's comparison then usually fails as well.
  std::string text(const std::string& sql) {
    std::string s;
    auto r = pool_->QueryRow(kCtx, sql).Scan(s);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return s;
  }
  // Declared before pool_ so that it is destroyed after it: members go in reverse order, and the
  // pool has to release the file before its directory is removed.
  TempDir dir_;
  std::unique_ptr<sqlite::Pool> pool_;
};

// Fills the tables that later migrations rebuild, then checks that rows, named schema objects and
// links survive, and that rows derived from the old data appear.
TEST_F(UpgradeTest, TableRebuildsKeepTheirRows) {
  migrate(upto("sqlite/0024_mobile_push_texts"));
  // These rows name project p before it is inserted, which this stage of the schema accepts. The
  // cursor values 120 and 7 and the two ended values are unlike the defaults of a new row, so a
  // copy that lost a column would show.
  exec("INSERT INTO terminal_transcripts(session_id,project_id,cli,path,cursor,ended) VALUES('sess-0001','p','claude','/a',120,1),"
       "('sess-0002','p','codex','/b',7,0)");
  exec("INSERT INTO projects(id,name) VALUES('p','P')");
  exec("INSERT INTO threads(id,project_id,provider) VALUES('chat','p','claude')");
  // The agent thread points back to the chat it came from. Its plan pl should therefore give an
  // activity entry on chat, not on team, dated by the plan's own created_at.
  exec("INSERT INTO threads(id,project_id,provider,kind,source_thread_id) VALUES('team','p','claude','agent','chat')");
  exec("INSERT INTO agent_plans(id,thread_id,project_id,status,team_snapshot,created_at) VALUES('pl','team','p','working','{}','2026-01-01')");
  // A thread without a source, so its plan p2 has no chat to be listed on. It guards against a
  // backfill that takes every plan.
  exec("INSERT INTO threads(id,project_id,provider) VALUES('lone','p','claude')");
  exec("INSERT INTO agent_plans(id,thread_id,project_id,status,team_snapshot) VALUES('p2','lone','p','working','{}')");
  // Three kinds of initiator: f1 was started by a thread that exists, f2 by a schedule, and f3 by
  // a thread that is gone. Only f1 may yield a chat activity entry; all three must survive the
  // rebuild.
  exec("INSERT INTO flow_runs VALUES('f1','p','a.yaml','h','web','d','2026-02-01','passed','{\"initiator\":{\"kind\":\"thread\",\"thread_id\":\"chat\"}}'),"
       "('f2','p','a.yaml','h','web','d','2026-02-02','failed','{\"initiator\":{\"kind\":\"schedule\"}}'),"
       "('f3','p','a.yaml','h','web','d','2026-02-03','running','{\"initiator\":{\"kind\":\"thread\",\"thread_id\":\"gone\"}}')");
  // At this stage the schedule and the missed policy sit on the agent itself. The migration has to
  // move them to a routine, which takes the agent's id and name.
  exec("INSERT INTO staff_agents(id,project_id,name,provider,schedule,missed) VALUES('ag','p','Ann','claude','{\"kind\":\"daily\"}','skip')");
  exec("INSERT INTO staff_runs(id,agent_id,slot,trigger,status) VALUES('s1','ag','2026-01-01','schedule','done'),"
       "('s2','ag','2026-01-02','schedule','done')");
  // Refers to run s2, which makes the rebuild of staff_runs delicate: replacing a table that
  // others point to can clear or cascade those links.
  exec("INSERT INTO staff_notices(id,agent_id,run_id,title) VALUES('n1','ag','s2','Hi')");

  // Applies the migrations that were held back, now with rows in the tables.
  migrate(Embedded(codemig::Routines()));

  // "sess-0001claude1201" is the id, the cli, cursor 120 and ended 1 run together; the second row
  // ends in cursor 7 and ended 0.
  EXPECT_EQ(text("SELECT group_concat(session_id||cli||cursor||ended,',') FROM terminal_transcripts"),
            "sess-0001claude1201,sess-0002codex70");
  // Shows that the rebuilt table takes another command line tool, and that it still accepts an
  // insert that leaves cursor and ended to their defaults.
  exec("INSERT INTO terminal_transcripts(session_id,project_id,cli,path) VALUES('sess-0003','p','opencode','/c')");
  EXPECT_EQ(text("SELECT group_concat(id||status,',') FROM flow_runs"), "f1passed,f2failed,f3running");
  // The new status is set on a row that went through the rebuild. Since exec fails on a constraint
  // error, no further check is needed.
  exec("UPDATE flow_runs SET status='cancelled' WHERE id='f3'");
  // Dropping a table in SQLite drops its indexes and triggers with it, so a rebuild has to create
  // them again. Both names must be present afterwards.
  EXPECT_EQ(text("SELECT count(*) FROM sqlite_master WHERE name IN ('flow_runs_history','terminal_transcripts_project')"), "2");

  // Staff: one routine per agent under the agent's id; runs point at it; notices keep their run.
  EXPECT_EQ(text("SELECT group_concat(id||agent_id||name||schedule||missed||enabled||position,',') FROM staff_routines"),
            "agagAnn{\"kind\":\"daily\"}skip10");
  // Each old run now points at the routine that bears its agent's id, so s1 and s2 are both
  // followed by ag.
  EXPECT_EQ(text("SELECT group_concat(id||routine_id,',') FROM staff_runs ORDER BY id"), "s1ag,s2ag");
  EXPECT_EQ(text("SELECT run_id FROM staff_notices WHERE id='n1'"), "s2");
  // No schema object of this name may remain once the migrations have finished.
  EXPECT_EQ(text("SELECT count(*) FROM sqlite_master WHERE name='staff_notice_runs_kept'"), "0");

  // Chat activity backfill: the team plan on its chat, the test run a live thread started.
  EXPECT_EQ(text("SELECT group_concat(thread_id||':'||kind||':'||ref||':'||created_at,',') FROM chat_activity"),
            "chat:team:pl:2026-01-01,chat:test:f1:2026-02-01");
}

// The full-text table has rowids of its own. Once triggers find a memory's search row by rowid,
// the two must agree, so older databases in which they drifted apart have to be realigned.
TEST_F(UpgradeTest, MemorySearchRowsTakeTheirRecordsRowids) {
  migrate(upto("sqlite/0055_chat_activity"));
  exec("INSERT INTO projects(id,name) VALUES('p','P')");
  // The rows get rowids 1 and 2 in both tables. The edit of m1 that follows is what separates
  // them.
  exec("INSERT INTO memories(id,scope,project_id,kind,text) VALUES('m1','project','p','fact','the deploy script'),"
       "('m2','project','p','fact','the cache folder')");
  // A changed text got a new full-text row at the end of the index.
  exec("UPDATE memories SET text='the release script' WHERE id='m1'");
  // Confirms the starting state, without which the test would prove nothing: m1's search row was
  // removed and added again after rowid 2, so it now sits at 3 while its memory is still at 1.
  EXPECT_EQ(text("SELECT group_concat(id||rowid,',') FROM (SELECT id, rowid FROM memories_fts ORDER BY rowid)"),
            "m22,m13");

  migrate(Embedded(codemig::Routines()));
  // Counts the memories whose search row has both the same rowid and the same id. Comparing the id
  // too matters, because a swapped pair would still match by rowid alone.
  const std::string aligned =
      "SELECT count(*) FROM memories m JOIN memories_fts f ON f.rowid = m.rowid AND f.id = m.id";
  EXPECT_EQ(text(aligned), "2");
  // Together with the aligned count this rules out leftovers: two aligned rows out of two in
  // total.
  EXPECT_EQ(text("SELECT count(*) FROM memories_fts"), "2");
  EXPECT_EQ(text("SELECT id FROM memories_fts WHERE memories_fts MATCH 'release'"), "m1");
  // The word from before the edit must not come back: the rebuilt index has to reflect the current
  // text of m1.
  EXPECT_EQ(text("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'deploy'"), "0");
  EXPECT_EQ(text("SELECT group_concat(text_key,',') FROM (SELECT text_key FROM memories ORDER BY id)"),
            "the release script,the cache folder");

  // Later changes find their records' rows by rowid.
  exec("UPDATE memories SET search_keys='warmup' WHERE id='m2'");
  // The update above, this insert and the delete below exercise the three triggers on realigned
  // rows. A trigger that hit the wrong rowid would show in the list, in the aligned count or in
  // the searches.
  exec("INSERT INTO memories(id,scope,project_id,kind,text) VALUES('m3','project','p','fact','the port')");
  exec("DELETE FROM memories WHERE id='m1'");
  EXPECT_EQ(text("SELECT group_concat(id,',') FROM (SELECT id FROM memories_fts ORDER BY rowid)"), "m2,m3");
  EXPECT_EQ(text(aligned), "2");
  // The prefix limits the match to the search_keys column, so it proves that the added key was
  // indexed there and not merely somewhere in the row.
  EXPECT_EQ(text("SELECT id FROM memories_fts WHERE memories_fts MATCH 'search_keys:warmup'"), "m2");
  // Every record keeps its normalized text, older ones and new ones alike,
  // and an edit renews it.
  exec("UPDATE memories SET text='The  Cache   FOLDER' WHERE id='m2'");
  EXPECT_EQ(text("SELECT group_concat(id||'='||text_key,',') FROM (SELECT * FROM memories ORDER BY id)"),
            "m2=the cache folder,m3=the port");
  // INDEXED BY makes the statement fail if the index cannot serve it. The lookup value goes
  // through memory_normalize, so 'The  PORT' becomes 'the port' and finds m3; comparing with raw
  // text would miss it.
  EXPECT_EQ(text("SELECT id FROM memories INDEXED BY memories_text_key WHERE text_key = memory_normalize('The  PORT')"),
            "m3");
  // SQLite answers with the single row ok when it finds no damage; otherwise the problems
  // themselves come back and appear in the failure.
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

// The same realignment for two more search tables, run_texts_fts and plan_notes_fts. Their ids are
// run_id and the note's own id, so each join uses a different key.
TEST_F(UpgradeTest, RunTextAndPlanNoteSearchRowsTakeTheirSourceRowids) {
  migrate(upto("sqlite/0056_memory_search_rows"));
  exec("INSERT INTO projects(id,name) VALUES('p','P')");
  exec("INSERT INTO threads(id,project_id,provider) VALUES('t','p','claude')");
  // Run r3 gets no text yet. It is kept for the insert after the migration, when a new search row
  // has to take its source's rowid.
  exec("INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES"
       "('r1','t','c1','claude'),('r2','t','c2','claude'),('r3','t','c3','claude')");
  exec("INSERT INTO run_texts(run_id,thread_id,project_id,user_text,assistant_text,created_at) VALUES"
       "('r1','t','p','how do we deploy','with make ship','2026-01-01'),"
       "('r2','t','p','where is the cache','in tmp','2026-01-02')");
  // The ids of the notes are left to the database, so the checks below tell the notes apart by
  // task_id or by searching for their words.
  exec("INSERT INTO plan_notes(project_id,task_id,branch,base_branch,title,summary,review,commit_sha) VALUES"
       "('p','a','b','main','Login form','adds oauth','ok','c1'),"
       "('p','b','b','main','Cache warmup','adds redis','ok','c2')");
  // Edits moved the changed rows to the end of both indexes.
  exec("UPDATE run_texts SET assistant_text='with the release script' WHERE run_id='r1'");
  exec("UPDATE plan_notes SET summary='adds saml' WHERE task_id='a'");
  // r1 was added first but its edit moved it behind r2, so its search row is at 3 while run_texts
  // still has it at 1. This is the drift the migration must undo.
  EXPECT_EQ(text("SELECT group_concat(id||'@'||rowid,',') FROM (SELECT id, rowid FROM run_texts_fts ORDER BY rowid)"),
            "r2@2,r1@3");

  migrate(Embedded(codemig::Routines()));
  // Both aligned queries count source rows whose search row agrees in rowid and in id, so the
  // result has to equal the number of source rows.
  const std::string runs_aligned =
      "SELECT count(*) FROM run_texts t JOIN run_texts_fts f ON f.rowid = t.rowid AND f.id = t.run_id";
  const std::string notes_aligned =
      "SELECT count(*) FROM plan_notes n JOIN plan_notes_fts f ON f.rowid = n.rowid AND f.id = n.id";
  EXPECT_EQ(text(runs_aligned), "2");
  EXPECT_EQ(text(notes_aligned), "2");
  EXPECT_EQ(text("SELECT count(*) FROM run_texts_fts"), "2");
  EXPECT_EQ(text("SELECT count(*) FROM plan_notes_fts"), "2");
  EXPECT_EQ(text("SELECT id FROM run_texts_fts WHERE run_texts_fts MATCH 'release'"), "r1");
  // "ship" and "oauth" were replaced before the migration, so a hit would mean that the index had
  // been filled from stale rows.
  EXPECT_EQ(text("SELECT count(*) FROM run_texts_fts WHERE run_texts_fts MATCH 'ship'"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM plan_notes_fts WHERE plan_notes_fts MATCH 'oauth'"), "0");
  // Joined by id and not by rowid, so that it finds the note of task a independently of the
  // alignment checked above.
  EXPECT_EQ(text("SELECT n.task_id FROM plan_notes_fts f JOIN plan_notes n ON n.id = f.id "
                 "WHERE plan_notes_fts MATCH 'saml'"),
            "a");
  EXPECT_EQ(text("SELECT count(*) FROM plan_notes_fts WHERE plan_notes_fts MATCH 'warmup'"), "1");

  // Later changes find their rows by rowid: an upsert's edit, a new row, a removal.
  exec("INSERT INTO run_texts(run_id,thread_id,project_id,user_text,assistant_text,created_at) "
       "VALUES('r2','t','p','x','y','2026-01-02') ON CONFLICT(run_id) DO UPDATE SET user_text='where is the lockfile'");
  // A plain insert for the run that had no text. The statement before it conflicts on run_id and
  // so runs the update path, where only user_text changes.
  exec("INSERT INTO run_texts(run_id,thread_id,project_id,user_text,assistant_text,created_at) "
       "VALUES('r3','t','p','pin the compiler','done','2026-01-03')");
  exec("DELETE FROM run_texts WHERE run_id='r1'");
  exec("UPDATE plan_notes SET title='Cache preload' WHERE task_id='b'");
  exec("DELETE FROM plan_notes WHERE task_id='a'");
  // r1 is gone, r2 has kept its place although it was edited, and r3 follows. If the edit had
  // added a new row, as it did before the migration, r2 could have ended up elsewhere.
  EXPECT_EQ(text("SELECT group_concat(id,',') FROM (SELECT id FROM run_texts_fts ORDER BY rowid)"), "r2,r3");
  EXPECT_EQ(text(runs_aligned), "2");
  EXPECT_EQ(text(notes_aligned), "1");
  EXPECT_EQ(text("SELECT count(*) FROM plan_notes_fts"), "1");
  EXPECT_EQ(text("SELECT id FROM run_texts_fts WHERE run_texts_fts MATCH 'lockfile'"), "r2");
  // "cache" stood only in r2's old user text, which the upsert replaced. The note index is a
  // separate table, so the title 'Cache preload' does not count here.
  EXPECT_EQ(text("SELECT count(*) FROM run_texts_fts WHERE run_texts_fts MATCH 'cache'"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM plan_notes_fts WHERE plan_notes_fts MATCH 'preload'"), "1");
  EXPECT_EQ(text("SELECT count(*) FROM plan_notes_fts WHERE plan_notes_fts MATCH 'warmup'"), "0");
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

// The upgrade may replace a project's team only if it still equals the default version it was
// copied from. A customised team has to stay as it was, with its old source version.
TEST_F(UpgradeTest, DefaultTeamUpgradeMovesOnlyUnchangedCopies) {
  migrate(upto("sqlite/0016_plugins"));
  // Two projects, because the migration has to decide for each team separately: one keeps the
  // default's members and the other has lost one.
  exec("INSERT INTO projects(id,name) VALUES('same','S'),('edited','E')");
  // An unchanged copy (stored with other white space) and an edited one.
  exec("INSERT INTO project_teams(project_id,source_template_id,source_version,workers,settings) "
       "SELECT 'same','default',3,json_insert(workers),settings FROM team_template_versions WHERE version=3");
  // Removing $[4] takes out the fifth member, since JSON arrays count from zero, which leaves
  // four. The source version still says 3, so only a comparison of the contents can reveal the
  // edit.
  exec("INSERT INTO project_teams(project_id,source_template_id,source_version,workers,settings) "
       "SELECT 'edited','default',3,json_remove(workers,'$[4]'),settings FROM team_template_versions WHERE version=3");
  // A value the user chose. The migrations also seed this setting, with 10 in a fresh database,
  // and must not overwrite the 4.
  exec("UPDATE app_settings SET value='4' WHERE key='agent_max_developers'");
  exec("INSERT INTO app_settings(key,value) VALUES('agent_max_runs','3')");

  migrate(Embedded(codemig::Routines()));

  // "51" is source version 5 followed by 1, the result of comparing the workers text with that of
  // version 5. The copy must match as text here, not only as equal JSON.
  EXPECT_EQ(text("SELECT source_version||(workers=(SELECT workers FROM team_template_versions WHERE version=5)) "
                 "FROM project_teams WHERE project_id='same'"),
            "51");
  // "34" is version 3 with four members, so neither the version nor the list of the edited team
  // has moved.
  EXPECT_EQ(text("SELECT source_version||json_array_length(workers) FROM project_teams WHERE project_id='edited'"), "34");
  EXPECT_EQ(text("SELECT current_version FROM team_templates WHERE id='default'"), "5");
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key='agent_max_developers'"), "4");
  // This setting, unlike agent_max_developers, is changed by the upgrade: the 3 stored earlier
  // becomes 16.
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key='agent_max_runs'"), "16");
}

// If the current version is not one that the migrations left there, they must neither change it
// nor add versions 4 and 5.
TEST_F(UpgradeTest, TemplateTheUserMovedOnFromGetsNoNewVersion) {
  migrate(upto("sqlite/0016_plugins"));
  // The version row comes first, so that current_version points at an existing version when the
  // next statement sets it to 9.
  exec("INSERT INTO team_template_versions(template_id,version,workers) VALUES('default',9,'[]')");
  exec("UPDATE team_templates SET current_version=9 WHERE id='default'");
  migrate(Embedded(codemig::Routines()));
  // "9/1,2,3,9" is the current version, then the stored ones: the three from before and the
  // user's, with no 4 or 5 between them.
  EXPECT_EQ(text("SELECT current_version||'/'||(SELECT group_concat(version,',') FROM team_template_versions) FROM team_templates"),
            "9/1,2,3,9");
}

// The live triggers only see new events, so runs recorded earlier need their usage computed once
// from the stored events. The result has to follow the same folding rules as the triggers.
TEST_F(UpgradeTest, UsageBackfillFoldsEarlierEvents) {
  migrate(upto("sqlite/0048_events_run_type"));
  // Uses the seeded project f1-test, so no project has to be inserted.
  exec("INSERT INTO threads(id,project_id,provider) VALUES('t','f1-test','claude')");
  // The run named idle gets no events, to show what the backfill does with a run that has nothing
  // to fold.
  exec("INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES('r','t','c','x'),('idle','t','c2','x')");
  // The seq serves as the day of the month, so it must be a single digit from 1 to 9. Every event
  // belongs to run r.
  auto ev = [&](const std::string& id, int seq, const std::string& type, const std::string& payload) {
    exec("INSERT INTO events(event_id,thread_id,run_id,seq,type,envelope,occurred_at) VALUES('" + id + "','t','r'," +
         std::to_string(seq) + ",'" + type + "','{\"payload\":" + payload + "}','2026-01-0" + std::to_string(seq) + "')");
  };
  // Inserted before the event with seq 1 on purpose. A backfill that followed insertion order
  // would let the cumulative 10 replace the 5 and end at 10.
  ev("a", 3, "usage.updated", "{\"input_tokens\":5}");
  ev("b", 1, "usage.updated", "{\"input_tokens\":10,\"cumulative\":true}");
  ev("c", 2, "run.accepted", "{\"worker_id\":\"w2\"}");
  ev("d", 4, "message.completed", "{\"message_id\":\"m\"}");
  ev("e", 5, "message.completed", "{\"message_id\":\"m\"}");
  ev("f", 6, "run.completed", "{}");

  migrate(Embedded(codemig::Routines()));
  // Read in seq order: cumulative 10 at seq 1 plus 5 at seq 3 gives 15 at position 3, the worker
  // is w2, message m counts once although it completed twice, the terminal seq is 6, and the
  // accepted time is that of seq 2.
  EXPECT_EQ(text("SELECT input_tokens||'/'||usage_seq||'/'||worker_id||'/'||messages||'/'||terminal_seq||'/'||accepted_at "
                 "FROM run_usage WHERE run_id='r'"),
            "15/3/w2/1/6/2026-01-02");
  // The run without events has a usage row too, with unknown tokens as NULL and not 0, but a
  // message count of 0.
  EXPECT_EQ(text("SELECT coalesce(input_tokens,'null')||messages FROM run_usage WHERE run_id='idle'"), "null0");
}

// Migrates in three stages, because the two tables appear at different points and each has to be
// filled in its earlier form.
TEST_F(UpgradeTest, AccountsAndDesignTargetsCarryOver) {
  migrate(upto("sqlite/0030_brand_projects"));
  // The two timestamps differ so that the check can tell which one is carried over as the token's
  // issue time.
  exec("INSERT INTO social_accounts(id,platform,remote_id,handle,keychain_ref,status,created_at,updated_at) "
       "VALUES('a','x','1','h','k','ok','2026-01-01','2026-03-03')");
  migrate(upto("sqlite/0040_designs"));
  exec("INSERT INTO designs(id,name,platform) VALUES('d','D','web')");
  // One message has a single target and the other has NULL, since wrapping a missing target must
  // not produce a list that holds null.
  exec("INSERT INTO design_messages(id,design_id,role,text,target_json) VALUES('m','d','user','x','{\"x\":1}'),"
       "('n','d','user','y',NULL)");
  migrate(Embedded(codemig::Routines()));
  // The issue time comes from updated_at, not from created_at. The brackets make an empty
  // account_type visible in the joined text.
  EXPECT_EQ(text("SELECT token_issued_at||'['||account_type||']' FROM social_accounts"), "2026-03-03[]");
  // For m the old object is wrapped in a list of one and the old column keeps its value; for n
  // both columns stay NULL.
  EXPECT_EQ(text("SELECT group_concat(id||coalesce(targets_json,'null')||coalesce(target_json,'null'),',') FROM design_messages"),
            "m[{\"x\":1}]{\"x\":1},nnullnull");
}

}  // namespace
}  // namespace morvalix::store::db::sqliteschema
